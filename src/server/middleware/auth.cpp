/*
 * Decides by its token whether a request may reach its handler. authorize runs check, which passes
 * the request at once when login is not enforced or the normalised path is public. Otherwise a
 * token is taken from the header, query string or cookie, decoded into claims and looked up among
 * the revoked ones. A refusal is a 403 JSON reply and the handler does not run; on success the
 * claims are attached to the request first.
 */
#include "server/middleware/auth.h"

#include "server/auth/claims.h"
#include "server/auth/jwt.h"
#include "server/auth/revoked.h"
#include "server/auth/settings.h"
#include "server/read/query.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <vector>

namespace tesvani::server::middleware::auth {
namespace {

// Public routes under /api, matched on the normalised path.
constexpr std::array<std::string_view, 1> PUBLIC_PREFIXES{"/api/pub/"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_bearer(std::string_view scheme) {
    constexpr std::string_view BEARER = "bearer";
    if (scheme.size() != BEARER.size()) return false;
    for (std::size_t i = 0; i < BEARER.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so the char is cast to unsigned
        // first.
        if (std::tolower(static_cast<unsigned char>(scheme[i])) != BEARER[i]) return false;
    }
    return true;
}

bool visible_ascii(std::string_view s) {
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// Strict bracket syntax for form keys ("a[b][c]"), at most five levels deep.
bool valid_form_key(std::string_view key) {
    auto open = key.find('[');
    if (open == std::string_view::npos) return key.find(']') == std::string_view::npos;
    if (open == 0) return false;
    int depth = 0;
    std::size_t i = open;
    // Each pass must start on "[": "a[b][c]" moves from index 1 to 4 to 7, the end, while "a[b]c"
    // is refused at index 4.
    while (i < key.size()) {
        if (key[i] != '[') return false;
        auto close = key.find(']', i);
        if (close == std::string_view::npos) return false;
        if (key.substr(i + 1, close - i - 1).find('[') != std::string_view::npos) return false;
        if (++depth > 5) return false;
        i = close + 1;
    }
    return true;
}

Reply forbidden(std::optional<std::string> reason) {
    nlohmann::ordered_json body;
    body["message"] = "无效凭证";
    if (reason) body["reason"] = "Err(" + *reason + ")";
    // The replace handler substitutes invalid UTF-8 in the reason; the default one would make dump
    // throw.
    return Reply::json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 403);
}

}  // namespace

// Keeps a stack of segments: "/api/x/../pub//a/" pushes api and x, pops x, then pushes pub and a,
// giving "/api/pub/a/". A ".." on an empty stack is ignored.
std::string normalise_path(std::string_view path) {
    std::vector<std::string> segments;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = percent_decode_segment(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(std::move(segment));
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    // The closing slash matters to is_public_path: "/api/pub/" matches the public prefix,
    // "/api/pub" does not.
    if (out.empty() || (!path.empty() && path.back() == '/')) out += "/";
    return out;
}

bool is_public_path(std::string_view path) {
    auto normal = normalise_path(path);
    for (auto prefix : PUBLIC_PREFIXES) {
        if (std::string_view(normal).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

std::optional<std::string> find_token(const Request& request) {
    if (auto header = request.header("authorization")) {
        // The scheme's name is not case-sensitive: "bearer" and "BEARER" are the same scheme.
        if (visible_ascii(*header) && header->size() >= 7 && is_bearer(header->substr(0, 6)) && (*header)[6] == ' ') {
            return std::string(header->substr(7));
        }
        // "Bearer " with nothing after it reaches us trimmed: an empty token.
        if (is_bearer(*header)) return std::string();
    }
    if (request.query) {
        if (auto query = read::Query::parse(*request.query)) {
            bool strict = true;
            for (const auto& [key, value] : query->pairs()) strict = strict && valid_form_key(key);
            // One malformed key rules out the whole query string as a source, even if another pair
            // holds the token.
            if (strict) {
                if (auto value = query->get("authorization")) return std::string(*value);
            }
        }
    }
    for (auto value : request.header_values("cookie")) {
        std::string_view rest = value;
        while (true) {
            auto semi = rest.find(';');
            auto piece = trim(rest.substr(0, semi));
            constexpr std::string_view name = "authorization=";
            // The strict ">" skips a cookie with an empty value, and the search goes on to the
            // next piece.
            if (piece.size() > name.size() && piece.substr(0, name.size()) == name) {
                return std::string(piece.substr(name.size()));
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return std::nullopt;
}

std::optional<Reply> check(Request& request) {
    if (!server::auth::settings::login_enforced() || is_public_path(request.path)) return std::nullopt;
    auto token = find_token(request);
    if (!token) return forbidden(std::nullopt);
    // Claims are moved onto the request only after the revocation lookup, so a refused request
    // gets none from here.
    auto claims = server::auth::jwt::Jwt::decode(server::auth::jwt::signing_secret(), *token);
    if (!claims) return forbidden(claims.error().describe());
    if (server::auth::revoked::tokens().is_revoked(*token, std::chrono::system_clock::now())) {
        return forbidden("the token was given back at logout");
    }
    request.claims = std::make_shared<const server::auth::Claims>(std::move(*claims));
    return std::nullopt;
}

error::HandlerResult authorize(Request& request, const Handler& next) {
    if (auto refused = check(request)) return std::move(*refused);
    return next(request);
}

}  // namespace tesvani::server::middleware::auth
