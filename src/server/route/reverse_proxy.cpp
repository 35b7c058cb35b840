/*
 * Relays requests to another http or https server through libcurl, and serves local files by path.
 * `proxy` and `reverse_proxy` read the target from the query and both end in `forward`, differing
 * only in the HostHeaders mode they pass. `forward` checks the URL and body size and takes an
 * in-flight slot before it sets up curl; the two curl callbacks then fill one Exchange, from which
 * the reply is built. Fetched answers and local files both pass through `forwarded_only` before
 * they are returned.
 */
#include "server/route/reverse_proxy.h"

#include "config/config.h"
#include "server/middleware/auth.h"
#include "server/read/chain.h"
#include "server/read/query.h"
#include "server/route/public/utils.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tesvani::server::route::reverse_proxy {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What another server answers is never a document of this origin, where its script could call
// every route: it runs sandboxed (an origin of its own) and its type is not guessed at.
void forwarded_only(Reply& reply) {
    reply.headers.push_back({"Content-Security-Policy", "sandbox"});
    reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The Cookie header without the local login cookie; none when nothing is left.
std::optional<std::string> without_login_cookie(std::string_view cookies) {
    std::string out;
    // "a=1; authorization=x; b=2" becomes "a=1; b=2". Without a further ';' the find gives npos,
    // substr takes the rest, and the loop ends after that piece.
    while (!cookies.empty()) {
        auto semi = cookies.find(';');
        auto piece = trim(cookies.substr(0, semi));
        auto eq = piece.find('=');
        // The whole name must match, case included, so "authorization2=x" is kept. A piece without
        // '=' is compared in full, which drops a bare "authorization" too.
        if (!piece.empty() && trim(std::string_view(piece).substr(0, eq)) != "authorization") {
            if (!out.empty()) out += "; ";
            out += piece;
        }
        if (semi == std::string_view::npos) break;
        cookies.remove_prefix(semi + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// `url` stays as the caller wrote it, for curl to fetch; `host` is what the rewritten Host and
// Referer headers name.
struct Target {
    std::string url;
    std::string host;
};

// Only absolute http and https URLs: anything else (file:, relative, malformed) is refused
// before the network is touched.
utils::Result<Target, error::Error> parse_target(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return utils::Error("could not build the URL parser");
    // With no flags set, curl refuses a URL without a scheme instead of guessing one.
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return utils::Error(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    // A URL that names no port leaves `port` null, since curl is not asked for the scheme's
    // default. The owners below free the strings on every return path.
    curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0);
    std::unique_ptr<char, decltype(&curl_free)> scheme_owner(scheme, &curl_free);
    std::unique_ptr<char, decltype(&curl_free)> host_owner(host, &curl_free);
    std::unique_ptr<char, decltype(&curl_free)> port_owner(port, &curl_free);
    const std::string scheme_text = scheme ? lower(scheme) : "";
    if ((scheme_text != "http" && scheme_text != "https") || host == nullptr || *host == '\0') {
        return error::status(400, "Only absolute http and https URLs can be forwarded");
    }
    // A server on another port than its scheme's checks Host with the port (ours does too).
    std::string authority = host;
    if (port != nullptr && *port != '\0') authority += std::string(":") + port;
    return Target{url, authority};
}

// The state of one transfer, handed to both callbacks as their user pointer. `max_body` must be
// set before the transfer starts: at its default of 0 the first byte of a body ends it.
struct Exchange {
    int status = 0;
    std::vector<Header> headers;
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
};

// The size is checked before appending, so `body` never grows past `max_body`: with 8 of 10 bytes
// held, a chunk of 2 fits and one of 3 is refused. A short return shows up in curl only as a write
// error, so `too_large` is what tells `forward` the real cause.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (exchange.body.size() + size * count > exchange.max_body) {
        exchange.too_large = true;
        return 0;  // ends the transfer
    }
    exchange.body.append(data, size * count);
    return size * count;
}

// The forwards in flight, bounded by MAX_CONCURRENT.
class InFlight {
public:
    // Counts the caller only when it returns true. Each true must be matched by exactly one
    // `leave`, because the unsigned count would wrap below zero.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (count_ >= MAX_CONCURRENT) return false;
        ++count_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --count_;
    }

private:
    // guards count_
    std::mutex mutex_;
    std::size_t count_ = 0;
};

InFlight& IN_FLIGHT() {
    // One counter for the whole process, built on first use; C++ makes that initialization
    // thread-safe.
    static InFlight cell;
    return cell;
}

// curl calls this once per header line, line ending included and without a terminating zero, hence
// the view with an explicit length. Ignored lines still return their full size, as a smaller
// number would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue") starts the headers over.
        exchange.headers.clear();
        auto space = line.find(' ');
        // "HTTP/1.1 404 Not Found" gives the three characters after the first space, 404.
        if (space != std::string_view::npos) exchange.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange.headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
    }
    return size * count;
}

// Headers the session writes itself, or that describe the incoming connection only.
bool is_connection_header(const std::string& name) {
    // The comparison is exact, so `name` must already be lowercase. `forward` applies it in both
    // directions: curl has already undone chunking in the answer, so its Transfer-Encoding would
    // no longer describe the body.
    return name == "transfer-encoding" || name == "content-length" || name == "connection" ||
           name == "keep-alive" || name == "expect" || name == "upgrade" || name == "te";
}

// Cookies of 127.0.0.1 hold for every port, so the target's would land on this origin: they
// could plant or replace the login cookie, or wipe what the page keeps.
bool is_cookie_header(const std::string& name) {
    return name == "set-cookie" || name == "set-cookie2" || name == "clear-site-data";
}

}  // namespace

// Runs one exchange and blocks until it ends. Rewrite keeps the caller's method and body and
// points Host and Referer at the target; Drop sends a GET without the caller's body, Host or
// Referer, and curl fills in Host itself.
error::HandlerResult forward(const Request& request, const std::string& url, HostHeaders hosts,
                             const Limits& limits) {
    auto target = parse_target(url);
    if (!target) return std::move(target).error();
    const auto body = request.body_bytes();
    if (body.size() > MAX_BODY) return utils::Error("length limit exceeded");
    if (!IN_FLIGHT().enter()) {
        return error::status(503, fmt::format("Too many forwarded requests in flight (at most {})", MAX_CONCURRENT));
    }
    // Declared right after the slot is taken, so every return below gives it back; the refusals
    // above hold none.
    struct Leave {
        ~Leave() { IN_FLIGHT().leave(); }
    } leave;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return utils::Error("could not build the HTTP client");
    CURL* c = curl.get();

    std::vector<std::string> seen;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    auto add = [&](const std::string& line) {
        // Append returns the head of the list, so the old head is released first to keep it from
        // being freed twice. curl copies the line, which lets callers pass temporaries.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& header : request.headers) {
        const auto name = lower(header.name);
        // Of a repeated header only the first is considered. The name is recorded before the
        // filters run, so a later copy of a header that was held back is not forwarded either.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (is_connection_header(name)) continue;
        if (name == "host" || name == "referer") {
            if (hosts == HostHeaders::Drop) continue;
            add(name == "host" ? "host: " + target->host : "referer: http://" + target->host + "/");
            continue;
        }
        // The scheme is matched in any case; other schemes, such as Basic, go on to the target.
        if (name == "authorization" && lower(header.value).starts_with("bearer ")) continue;
        if (name == "cookie") {
            auto kept = without_login_cookie(header.value);
            if (kept) add(header.name + ": " + *kept);
            continue;
        }
        add(header.name + ": " + header.value);
    }
    // curl adds these unless told not to; the caller's own request has neither.
    if (std::find(seen.begin(), seen.end(), "accept") == seen.end()) add("Accept:");
    // A name with nothing after the colon makes curl leave out its own header. Expect could
    // otherwise make a larger upload wait for "100 Continue".
    add("Expect:");

    Exchange exchange;
    exchange.max_body = limits.max_answer;
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, target->url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect goes back to the caller as the answer, Location included, so the only server
    // contacted is the one `parse_target` accepted.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    // Under one byte per second for the idle time ends the exchange; a slow but moving
    // transfer may take as long as it needs.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds here: 2500 ms becomes 2, and 500 ms would become 0, which switches
    // the check off, so the minimum is 1.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(limits.idle.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // Stops an answer whose announced length is over the limit; `on_body` catches one that
    // announces none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_answer));
    // Keeps curl from using signals for its timeouts, which do not mix with a multithreaded
    // server.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    const bool get = hosts == HostHeaders::Drop || request.method == Method::Get;
    if (request.method == Method::Head && hosts == HostHeaders::Rewrite) {
        // HEAD needs this option rather than a custom method name, or curl would wait for a body
        // that never comes.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!get) {
        // The explicit size lets the body contain zero bytes. curl does not copy the data, so
        // `body` must outlive the transfer. CUSTOMREQUEST changes only the method word, so PUT or
        // DELETE travels as a POST-style transfer under its own name.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method_text.c_str());
    }
    const CURLcode rc = curl_easy_perform(c);
    // Must come before the general failure check, where a transfer ended by `on_body` would be
    // reported as a mere write error.
    if (exchange.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return error::status(502, fmt::format("The answer of {} is larger than {} bytes", target->url, limits.max_answer));
    }
    // The connect, idle and total limits all end with this code.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        return error::status(504, fmt::format("error sending request for url ({}): {}", target->url,
                                              message[0] != '\0' ? message : curl_easy_strerror(rc)));
    }
    if (rc != CURLE_OK) {
        return utils::Error(fmt::format("error sending request for url ({}): {}", target->url,
                                        message[0] != '\0' ? message : curl_easy_strerror(rc)));
    }
    Reply reply;
    reply.status = exchange.status;
    reply.body = std::move(exchange.body);
    // curl was not asked to decode, so a compressed body is passed on as it came and its
    // Content-Encoding header still fits.
    for (auto& header : exchange.headers) {
        const auto name = lower(header.name);
        if (is_connection_header(name) || is_cookie_header(name)) continue;
        if (name == "content-type") {
            reply.content_type = std::move(header.value);
            continue;
        }
        reply.headers.push_back(std::move(header));
    }
    forwarded_only(reply);
    return reply;
}

namespace {

// Returns the single value of `key`. The loop runs through all pairs instead of stopping at the
// first match, so that a repeated key is refused; an empty value counts as present.
utils::Result<std::string, error::Error> required(const Request& request, std::string_view key) {
    auto query = read::Query::parse(request.query.value_or(""));
    if (!query) return std::move(query).error();
    std::optional<std::string> value;
    for (const auto& [name, text] : query->pairs()) {
        if (name != key) continue;
        if (value) return error::status(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key));
        value = text;
    }
    if (!value) return error::status(400, fmt::format("Failed to deserialize query string: missing field `{}`", key));
    return std::move(*value);
}

}  // namespace

error::HandlerResult proxy(Request& request) {
    auto url = required(request, "url");
    if (!url) return read::refuse(url.error());
    return forward(request, *url, HostHeaders::Rewrite);
}

// Whatever method the caller used, the target sees a GET.
error::HandlerResult reverse_proxy(Request& request) {
    auto url = required(request, "url");
    if (!url) return read::refuse(url.error());
    return forward(request, *url, HostHeaders::Drop);
}

error::HandlerResult file(Request& request) {
    auto path_text = required(request, "path");
    if (!path_text) return read::refuse(path_text.error());
    const fs::path path(*path_text);
    std::error_code ec;
    // This overload reports failure through `ec` instead of throwing. Links are followed, so a
    // link to a directory is refused as a directory.
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return error::status(404, "File not found");
    if (fs::is_directory(status)) return error::status(403, "Access to directories is not allowed");
    auto extension = public_::utils::extension_of(path.filename().string());
    if (!extension) return error::status(403, "File has no extension");
    auto allowed = public_::utils::allowed_extensions(config::cfg().exts());
    allowed.emplace_back("ext");
    // Only the file's extension is lowered, so an entry of the allowed list must be lowercase to
    // match.
    const auto lowered = lower(*extension);
    if (std::find(allowed.begin(), allowed.end(), lowered) == allowed.end()) {
        return error::status(403, fmt::format("File extension '{}' is not allowed", lowered));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return error::status(500, fmt::format("Failed to read file: {}", std::strerror(errno)));
    Reply reply;
    // The whole file is held in memory until the reply is sent.
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    forwarded_only(reply);
    return reply;
}

Router entry() {
    Router router;
    // One handler serves all six methods, because `forward` reads the method from the request
    // itself.
    for (auto method : {Method::Get, Method::Delete, Method::Head, Method::Patch, Method::Post, Method::Put}) {
        router.on(method, "/", proxy);
    }
    router.get("/file", file);
    router.guard(middleware::auth::check);
    return router;
}

}  // namespace tesvani::server::route::reverse_proxy
