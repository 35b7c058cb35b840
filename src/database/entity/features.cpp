#include "database/entity/features.h"

#include "utils/numeric.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tesvani::database::entity {
namespace {

// Feature columns hold hundreds of numbers per row and are decoded for every row of a
// vector-store rebuild or a grouping run, so this reads the one accepted shape directly
// instead of building a JSON document, on a local cursor the compiler keeps in a register.
class ArrayReader {
public:
    explicit ArrayReader(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

    std::optional<std::vector<float>> read() {
        std::vector<float> values;
        if (!walk([&](float v) { values.push_back(v); })) return std::nullopt;
        return values;
    }

    // Calls `take` with each number in order; false when the text is not an array of numbers.
    template <typename F>
    bool walk(F&& take) const {
        const char* p = skip_space(begin_);
        if (p == end_ || *p != '[') return false;
        p = skip_space(p + 1);
        if (p != end_ && *p == ']') return skip_space(p + 1) == end_;
        while (true) {
            float number;
            if (!read_number(p, number)) return false;
            take(number);
            if (p != end_ && *p == ',') {
                ++p;
            } else {
                p = skip_space(p);
                if (p == end_) return false;
                if (*p == ']') return skip_space(p + 1) == end_;
                if (*p != ',') return false;
                ++p;
            }
            p = skip_space(p);
        }
    }

private:
    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

    const char* skip_space(const char* p) const {
        while (p != end_ && is_space(*p)) ++p;
        return p;
    }

    // Adds the run of digits at `p` to `digits` (wrapping past 2^64; the caller counts them).
    // Eight bytes are looked at once and their leading digits taken without a branch on how
    // many there are: vectors hold short numbers of varying length, which a digit-by-digit loop
    // mispredicts at every end.
    const char* take_digits(const char* p, std::uint64_t& digits) const {
        static constexpr std::uint64_t POWERS[] = {1,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};
        while (end_ - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            // A byte is a digit when its high nibble is 3 and adding 6 keeps it so.
            const std::uint64_t other =
                ((chunk & 0xF0F0F0F0F0F0F0F0ULL) | (((chunk + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ^
                0x3333333333333333ULL;
            const int n = other == 0 ? 8 : std::countr_zero(other) / 8;
            if (n == 0) return p;
            // The n digits moved to the top bytes, zeros below, then combined pairwise.
            chunk = (chunk - 0x3030303030303030ULL) << (8 * (8 - n));
            chunk = chunk * 10 + (chunk >> 8);
            chunk = (((chunk & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
                     (((chunk >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
                    32;
            digits = digits * POWERS[n] + chunk;
            p += n;
            if (n < 8) return p;
        }
        while (p != end_ && is_digit(*p)) {
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
            ++p;
        }
        return p;
    }

    // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool read_number(const char*& cursor, float& out) const {
        const char* start = cursor;
        const char* p = cursor;
        const bool negative = p != end_ && *p == '-';
        p += negative ? 1 : 0;
        // The digits as one whole number and the power of ten that scales it.
        std::uint64_t digits = 0;
        std::size_t count = 0;
        if (p == end_ || !is_digit(*p)) return false;
        if (*p == '0') {
            ++p;
            count = 1;
        } else {
            const char* whole = p;
            p = take_digits(p, digits);
            count = static_cast<std::size_t>(p - whole);
        }
        int scale = 0;
        if (p != end_ && *p == '.') {
            const char* fraction = ++p;
            p = take_digits(p, digits);
            const auto n = static_cast<std::size_t>(p - fraction);
            if (n == 0) return false;
            count += n;
            scale = -static_cast<int>(std::min<std::size_t>(n, 100000));
        }
        bool negative_exponent = false;
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end_ && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
            if (p == end_ || !is_digit(*p)) return false;
            int exponent = 0;
            for (; p != end_ && is_digit(*p); ++p) {
                if (exponent < 10000) exponent = exponent * 10 + (*p - '0');
            }
            scale += negative_exponent ? -exponent : exponent;
        }
        cursor = p;
        // At most 19 digits cannot wrap; a whole number up to 2^53 and a power of ten up to 22
        // are both exact doubles, so one IEEE multiplication or division rounds once, to the
        // very double from_chars gives.
        if (count <= 19 && digits <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double value = static_cast<double>(digits);
            value = scale < 0 ? value / POWERS[-scale] : value * POWERS[scale];
            out = utils::to_f32(negative ? -value : value);
            return true;
        }
        double value = 0;
        auto [end, ec] = std::from_chars(start, p, value);
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds to zero, too large to infinity, as a float conversion would.
            value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
            if (negative) value = -value;
        } else if (ec != std::errc() || end != p) {
            return false;
        }
        out = utils::to_f32(value);
        return true;
    }

    const char* begin_;
    const char* end_;
};

}  // namespace

std::optional<std::vector<float>> decode_features(const Json& column) {
    return ArrayReader(column.text).read();
}

bool decode_features_to(std::string_view text, std::vector<float>& out) {
    out.clear();
    if (ArrayReader(text).walk([&](float v) { out.push_back(v); })) return true;
    out.clear();
    return false;
}

std::optional<std::size_t> decode_features_into(std::string_view text, std::span<float> out) {
    std::size_t count = 0;
    const bool read = ArrayReader(text).walk([&](float v) {
        if (count < out.size()) out[count] = v;
        ++count;
    });
    if (!read) return std::nullopt;
    return count;
}

}  // namespace tesvani::database::entity
