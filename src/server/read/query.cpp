#include "server/read/query.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace tesvani::server::read {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

error::Error query_error(std::string_view key, std::string_view what) {
    return error::status(400, fmt::format("Failed to deserialize query string: {}: {}", key, what));
}

template <typename T>
utils::Result<std::optional<T>, error::Error> number(const Query& q, std::string_view key,
                                                     std::string_view type) {
    auto value = q.get(key);
    if (!value) return std::optional<T>{};
    T out{};
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
    if (value->empty() || ec != std::errc{} || end != value->data() + value->size()) {
        return query_error(key, fmt::format("invalid {} `{}`", type, *value));
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(out)) return query_error(key, fmt::format("invalid {} `{}`", type, *value));
    }
    return std::optional<T>(out);
}

}  // namespace

std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

utils::Result<Query, error::Error> Query::parse(std::string_view raw) {
    Query q;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        auto pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) {
            return error::status(400, "Failed to deserialize query string: invalid percent-encoding");
        }
        q.pairs_.emplace_back(std::move(*key), std::move(*value));
    }
    return q;
}

utils::Result<Query, error::Error> Query::of(const Request& request) {
    return parse(request.query ? std::string_view(*request.query) : std::string_view{});
}

std::optional<std::string_view> Query::get(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

utils::Result<std::optional<std::string>, error::Error> Query::text(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(*value));
}

utils::Result<std::optional<std::int32_t>, error::Error> Query::i32(std::string_view key) const {
    return number<std::int32_t>(*this, key, "i32");
}

utils::Result<std::optional<std::int64_t>, error::Error> Query::i64(std::string_view key) const {
    return number<std::int64_t>(*this, key, "i64");
}

utils::Result<std::optional<std::uint64_t>, error::Error> Query::u64(std::string_view key) const {
    return number<std::uint64_t>(*this, key, "u64");
}

utils::Result<std::optional<double>, error::Error> Query::f64(std::string_view key) const {
    return number<double>(*this, key, "f64");
}

utils::Result<std::optional<bool>, error::Error> Query::boolean(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::optional<bool>{};
    if (*value == "true") return std::optional<bool>(true);
    if (*value == "false") return std::optional<bool>(false);
    return query_error(key, fmt::format("provided string was not `true` or `false`: `{}`", *value));
}

utils::Result<std::int32_t, error::Error> path_i32(const Request& request, std::string_view name) {
    auto it = request.params.find(name);
    if (it == request.params.end()) {
        return error::status(500, fmt::format("route has no path parameter `{}`", name));
    }
    const std::string& text = it->second;
    std::int32_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return error::status(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i32`", text));
    }
    return out;
}

utils::Result<std::string, error::Error> path_text(const Request& request, std::string_view name) {
    auto it = request.params.find(name);
    if (it == request.params.end()) {
        return error::status(500, fmt::format("route has no path parameter `{}`", name));
    }
    return it->second;
}

}  // namespace tesvani::server::read
