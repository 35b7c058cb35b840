/*
 * Turns route errors into JSON replies and writes the request log. An error carries its status as
 * a "NNN|" prefix of its outermost message: status() adds it, report() flattens the cause chain
 * into one text, and split_status() takes the prefix off again for to_reply(). For the log,
 * log_uri() rebuilds a request's uri with secret query values and shared album keys masked, and
 * log_request() writes the line with the help of format_latency() and reason_phrase(). Nothing
 * here keeps state between calls.
 */
#include "server/error.h"

#include "server/read/query.h"
#include "server/router.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace tesvani::server::error {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::error";
// The same text replaces every masked value, so the log does not show how long the value was.
constexpr std::string_view MASK = "******";

// Indents every line after the first of a cause's message.
std::string indent_continuations(std::string_view text, std::string_view indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// Query keys whose values are secrets: the login token, the share password of the public album
// routes and the share link's `code`, and any key named like a token. Keys are compared as the
// query reader sees them (decoded), without case and without a bracket suffix ("password[]",
// "password[0]" hold the same secret for readers of form arrays), so a spelling that still
// reaches a handler never lands in the log in clear.
bool mask_key(std::string_view raw, bool public_route) {
    // A key that cannot be decoded is compared as it was written. Example: "Pass%77ord[0]" decodes
    // to "Password[0]", is lowered to "password[0]" and cut to "password", which matches.
    auto decoded = read::form_decode(raw);
    std::string key = decoded ? *decoded : std::string(raw);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto bracket = key.find('['); bracket != std::string::npos) key.resize(bracket);
    constexpr std::array<std::string_view, 5> secrets{"authorization", "password", "code", "token",
                                                      "access_token"};
    for (auto secret : secrets) {
        if (key == secret) return true;
    }
    // Outside /api (the public routes, the share page), `key` and `album` hold a shared album's
    // key: whoever has it sees the album.
    return public_route && (key == "key" || key == "album");
}

std::string lower_decoded(std::string_view segment) {
    // Decoding comes before lowering, since an escape can stand for a capital: "%45ndpoint"
    // becomes "Endpoint" and then "endpoint".
    auto out = percent_decode_segment(segment);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The path with every segment masked that stands where a shared album's key stands
// ("/endpoint/album/<key>"), as "." and ".." resolve: "/endpoint/album/a/../<key>" and
// escaped spellings name a key too.
std::string mask_path(std::string_view path) {
    std::vector<std::string_view> segments;
    for (std::string_view rest = path;;) {
        auto slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::vector<std::string> resolved;
    std::vector<bool> masked(segments.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Empty segments from leading or doubled slashes do not count, so "//endpoint//album/K" is
        // masked like the plain spelling.
        if (segments[i].empty()) continue;
        auto name = lower_decoded(segments[i]);
        if (name == ".") continue;
        if (name == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(name));
        // Only the third resolved segment is the key; in "/endpoint/album/K/file" the last one
        // makes four and stays readable.
        if (resolved.size() == 3 && resolved[0] == "endpoint" && resolved[1] == "album") {
            masked[i] = true;
            any = true;
        }
    }
    if (!any) return std::string(path);
    std::string out;
    // Built from the original segments, so escapes, dots and doubled slashes appear in the log as
    // they were sent.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out += masked[i] ? MASK : segments[i];
    }
    return out;
}

}  // namespace

// The code is not checked here; split_status() later replaces a number outside 100..999 with 500.
Error status(int code, std::string_view message) {
    return Error(utils::Error(fmt::format("{}|{}", code, message)));
}

// The chain must hold at least one message. As its first message opens the text, only a status
// prefix there can take effect; one inside a cause stays plain text.
std::string report(const utils::Error& error) {
    const auto& chain = error.chain();
    std::string out = chain.front();
    if (chain.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
        out += "\n    ";
        out += indent_continuations(chain[1], "    ");
        return out;
    }
    // Causes are numbered from 0 and right-aligned to five columns. The seven spaces for
    // continuation lines match that width plus ": ", so wrapped text lines up with the first line.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        out += indent_continuations(chain[i], "       ");
    }
    return out;
}

StatusMessage split_status(std::string text) {
    auto bar = text.find('|');
    // Without a bar, or with nothing before it, the whole text is the message.
    if (bar == std::string::npos || bar == 0) return {500, std::move(text)};
    std::string_view digits(text.data(), bar);
    // One leading plus is accepted, so "+404|x" gives 404.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return {500, std::move(text)};
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {500, std::move(text)};
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so the value cannot overflow however many digits follow.
        // "70000|x" keeps its whole text, while "1000|x" passes here and becomes 500 with the
        // message "x".
        if (value > 65535) return {500, std::move(text)};
    }
    int code = (value >= 100 && value <= 999) ? static_cast<int>(value) : 500;
    // Only the first bar separates: "400|a|b" yields the message "a|b".
    return {code, text.substr(bar + 1)};
}

Reply to_reply(Error error) {
    auto [code, message] = split_status(report(error.inner()));
    nlohmann::ordered_json body;
    body["message"] = message;
    body["from"] = "server";
    // With `replace`, bytes that are not valid UTF-8 become replacement characters; the default
    // handler would throw while the error reply is being built.
    auto reply = Reply::json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), code);
    // Moved only now, because the body above needed its own copy first.
    reply.error_message = std::move(message);
    return reply;
}

std::string log_uri(std::string_view path, const std::optional<std::string>& query) {
    // Everything outside /api may be the share page (under any name) or a public route.
    const bool public_route = !path.starts_with("/api/") && path != "/api";
    // The path is masked on every route, whereas `public_route` only widens the set of secret
    // query keys. "/api/x?key=1&token=abc" becomes "/api/x?key=1&token=******"; outside /api the
    // value of `key` would be masked too.
    std::string out = mask_path(path);
    if (!query || query->empty()) return out;
    out += '?';
    std::string_view rest(*query);
    bool first = true;
    while (true) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        // The key ends at the first "=", so in "token=a=b" all of "a=b" is masked. A pair without
        // "=" is copied unchanged.
        if (eq != std::string_view::npos && mask_key(pair.substr(0, eq), public_route)) {
            out += pair.substr(0, eq + 1);
            out += MASK;
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

std::string format_latency(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero and prints "0ns".
    auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    struct Unit {
        std::uint64_t size;
        int places;
        std::string_view name;
    };
    // Ordered from largest to smallest, because the loop takes the first unit that fits. `places`
    // is the number of digits a remainder of that unit can have.
    constexpr std::array<Unit, 3> units{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};
    for (const auto& unit : units) {
        if (ns < unit.size) continue;
        std::string out = std::to_string(ns / unit.size);
        auto rest = ns % unit.size;
        if (rest != 0) {
            // The padding keeps leading zeros: 1,000,050 ns is 1 ms with a remainder of 50, padded
            // to "000050" and trimmed to "1.00005ms". Without it the result would read "1.5ms".
            std::string fraction = fmt::format("{:0{}}", rest, unit.places);
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            out += '.';
            out += fraction;
        }
        out += unit.name;
        return out;
    }
    return std::to_string(ns) + "ns";
}

// The returned views point to string literals and stay valid. split_status() lets through numbers
// not listed here, such as 600, which get the placeholder.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

void log_request(std::string_view method, std::string_view uri, int status, std::chrono::nanoseconds elapsed,
                 std::string_view error_message) {
    // Matches anywhere in the uri and comes before the status check, so a message is logged
    // whatever the status, and a failure without a message leaves no line. The uri is written as
    // given; masking is the work of log_uri().
    if (uri.find("/upgradeable") != std::string_view::npos) {
        if (!error_message.empty()) utils::log::error(LOG_TARGET, "response error: {}", error_message);
        return;
    }
    // Below 400 nothing is logged, even when a message was passed.
    if (status < 400) return;
    if (error_message.empty()) {
        utils::log::error(LOG_TARGET, "{} {} - status={} {} latency={}", method, uri, status, reason_phrase(status),
                          format_latency(elapsed));
        return;
    }
    // One line per failed request: a soak of failing requests wrote two before.
    utils::log::error(LOG_TARGET, "{} {} - status={} {} latency={} - response error: {}", method, uri, status,
                      reason_phrase(status), format_latency(elapsed), error_message);
}

}  // namespace tesvani::server::error
