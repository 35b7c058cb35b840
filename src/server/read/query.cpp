/*
 * Turns a form-encoded query string into decoded pairs and reads typed values from them.
 * Query::parse splits and decodes once; the typed getters then look a key up through single, which
 * refuses duplicates, and numeric ones convert the text in number. An absent key gives none, while
 * an unreadable value gives a 400 error naming the key. Path captures are read separately from the
 * request's params, and a capture the route lacks is a 500.
 */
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
    // A negative result marks a non-hex character, since 0 is a valid digit value.
    return -1;
}

error::Error query_error(std::string_view key, std::string_view what) {
    return error::status(400, fmt::format("Failed to deserialize query string: {}: {}", key, what));
}

// The value of `key`; a key given twice is refused, as a record field can hold one value.
utils::Result<std::optional<std::string_view>, error::Error> single(const Query& q,
                                                                     std::string_view key) {
    // The view points into the pairs of q, so it must not be used after that Query is gone.
    std::optional<std::string_view> found;
    for (const auto& [k, v] : q.pairs()) {
        if (k != key) continue;
        if (found) return query_error(key, fmt::format("duplicate field `{}`", key));
        found = v;
    }
    return found;
}

// Why a number text does not read, in the words clients of this API already match on.
template <typename T>
std::string_view number_fault(std::string_view text, std::errc ec) {
    if constexpr (std::is_floating_point_v<T>) {
        return text.empty() ? "cannot parse float from empty string" : "invalid float literal";
    } else {
        if (text.empty()) return "cannot parse integer from empty string";
        // For a signed 32-bit field, "-3000000000" is too small and "3000000000" too large; text
        // such as "12a" falls through to the digit message.
        if (ec == std::errc::result_out_of_range) {
            return text.front() == '-' ? "number too small to fit in target type"
                                       : "number too large to fit in target type";
        }
        return "invalid digit found in string";
    }
}

// Three outcomes: an error for a duplicate or unreadable value, none for an absent key, or the
// number. FINITE applies to floating-point types only and decides whether inf and nan are refused.
template <typename T, bool FINITE = true>
utils::Result<std::optional<T>, error::Error> number(const Query& q, std::string_view key) {
    auto found = single(q, key);
    if (!found) return std::move(found).error();
    if (!*found) return std::optional<T>{};
    std::string_view text = **found;
    // A leading "+" is accepted; from_chars alone refuses it.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    T out{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars stops at the first character it cannot use, so "12a" succeeds with 12 and only
    // the end check refuses it. The last test refuses "+-5", which would read as -5 once the plus
    // is removed.
    bool bad = digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
               (text.starts_with('+') && digits.starts_with('-'));
    if constexpr (std::is_floating_point_v<T>) {
        if constexpr (FINITE) bad = bad || !std::isfinite(out);
    } else if constexpr (std::is_unsigned_v<T>) {
        bad = bad || digits.starts_with('-');
    }
    if (bad) {
        auto fault = number_fault<T>(text, ec);
        if constexpr (std::is_unsigned_v<T>) {
            // Any minus sign on an unsigned field gets the digit message, so "-5" is not reported
            // as too small.
            if (digits.starts_with('-')) fault = "invalid digit found in string";
        }
        return query_error(key, fault);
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
            // Both hex digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
            // "%41" has size 3 and decodes to 4 * 16 + 1 = 65, "A".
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

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value.
// "a=1&&b" gives (a, "1") and (b, ""), as empty pieces are skipped; "a=b=c" splits at the first
// "=" and gives a the value "b=c".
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

// Unlike the typed getters, this accepts a repeated key and takes the first. The view lives only
// as long as this Query's pairs.
std::optional<std::string_view> Query::get(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

// A key present with no value gives an empty string, not none.
utils::Result<std::optional<std::string>, error::Error> Query::text(std::string_view key) const {
    auto value = single(*this, key);
    if (!value) return std::move(value).error();
    if (!*value) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(**value));
}

utils::Result<std::optional<std::int32_t>, error::Error> Query::i32(std::string_view key) const {
    return number<std::int32_t>(*this, key);
}

utils::Result<std::optional<std::int64_t>, error::Error> Query::i64(std::string_view key) const {
    return number<std::int64_t>(*this, key);
}

utils::Result<std::optional<std::uint64_t>, error::Error> Query::u64(std::string_view key) const {
    return number<std::uint64_t>(*this, key);
}

utils::Result<std::optional<double>, error::Error> Query::f64(std::string_view key) const {
    return number<double>(*this, key);
}

// Passing false for FINITE lets inf and nan through, which f64 refuses.
utils::Result<std::optional<float>, error::Error> Query::f32(std::string_view key) const {
    return number<float, false>(*this, key);
}

// The range check comes from from_chars on the 8-bit type: "255" reads, "256" is refused as too
// large.
utils::Result<std::optional<std::uint8_t>, error::Error> Query::u8(std::string_view key) const {
    return number<std::uint8_t>(*this, key);
}

// Here none means success: the key is absent. The first matching pair produces the error, which
// quotes its value.
std::optional<error::Error> Query::refuse_list(std::string_view key) const {
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        return query_error(key, fmt::format("invalid type: string \"{}\", expected a sequence", v));
    }
    return std::nullopt;
}

error::Error missing_field(std::string_view key) {
    return error::status(400, fmt::format("Failed to deserialize query string: missing field `{}`", key));
}

// The match is exact, so "True", "1" and an empty value are all refused.
utils::Result<std::optional<bool>, error::Error> Query::boolean(std::string_view key) const {
    auto value = single(*this, key);
    if (!value) return std::move(value).error();
    if (!*value) return std::optional<bool>{};
    if (**value == "true") return std::optional<bool>(true);
    if (**value == "false") return std::optional<bool>(false);
    return query_error(key, "provided string was not `true` or `false`");
}

utils::Result<std::int32_t, error::Error> path_i32(const Request& request, std::string_view name) {
    auto it = request.params.find(name);
    if (it == request.params.end()) {
        // A missing capture is a fault of the route's definition and not of the client, hence 500
        // and not 400.
        return error::status(500, fmt::format("route has no path parameter `{}`", name));
    }
    const std::string& text = it->second;
    std::int32_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole capture must be one number in range: "7x" leaves end short of the text's end and
    // 3000000000 overflows, both giving 400. A leading "+" is refused too, as it is not stripped
    // here.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return error::status(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i32`", text));
    }
    return out;
}

// Returns a copy of the capture, so the result does not depend on the request's lifetime.
utils::Result<std::string, error::Error> path_text(const Request& request, std::string_view name) {
    auto it = request.params.find(name);
    if (it == request.params.end()) {
        return error::status(500, fmt::format("route has no path parameter `{}`", name));
    }
    return it->second;
}

}  // namespace tesvani::server::read
