/*
 * Turns HTTP method names into Method values and back, and gives requests and replies their header
 * lookup and body access. Both name conversions scan the same small table, and both header()
 * methods go through one helper that compares names without regard to ASCII case. Header lookups
 * return views into the stored strings, so a view must not outlive its record or a change to that
 * record's headers.
 */
#include "server/request.h"

#include <array>
#include <utility>

namespace tesvani::server {
namespace {

// Method::Other has no row, so each lookup that falls off the end supplies its own fallback. Names
// match by exact case: "get" becomes Method::Other.
constexpr std::array<std::pair<Method, std::string_view>, 7> METHOD_NAMES{{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Patch, "PATCH"},
    {Method::Options, "OPTIONS"},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
    // The first match wins when a header is repeated; header_values() is the way to see later
    // ones.
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

}  // namespace

std::string_view method_name(Method method) {
    for (const auto& [m, name] : METHOD_NAMES) {
        if (m == method) return name;
    }
    return "OTHER";
}

Method method_from_name(std::string_view name) {
    for (const auto& [m, text] : METHOD_NAMES) {
        if (text == name) return m;
    }
    return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    return find_header(headers, name);
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers) {
        if (iequals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

std::string_view Request::body_bytes() const {
    // A body kept on disk takes precedence over the in-memory string.
    if (body_file) return body_file->bytes();
    return body;
}

Reply Reply::json(std::string body, int status) {
    Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

Reply Reply::text(std::string body, int status) {
    Reply r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
    return find_header(headers, name);
}

}  // namespace tesvani::server
