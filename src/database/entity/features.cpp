#include "database/entity/features.h"

#include "utils/numeric.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>

namespace tesvani::database::entity {
namespace {

// Feature columns hold hundreds of numbers per row and are decoded for every row of a
// vector-store rebuild, so this reads the one accepted shape directly instead of building a
// JSON document.
class ArrayReader {
public:
    explicit ArrayReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<float>> read() {
        std::vector<float> values;
        if (!walk([&](float v) { values.push_back(v); })) return std::nullopt;
        return values;
    }

    // Calls `take` with each number in order; false when the text is not an array of numbers.
    template <typename F>
    bool walk(F&& take) {
        skip_space();
        if (!eat('[')) return false;
        skip_space();
        if (eat(']')) return finish();
        while (true) {
            skip_space();
            auto number = read_number();
            if (!number) return false;
            take(*number);
            skip_space();
            if (eat(',')) continue;
            if (eat(']')) return finish();
            return false;
        }
    }

private:
    bool finish() {
        skip_space();
        return pos_ == text_.size();
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    bool eat(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    std::optional<float> read_number() {
        const std::size_t start = pos_;
        const bool negative = eat('-');
        // The digits as a whole number and the power of ten that scales them, while they fit.
        std::uint64_t digits = 0;
        int significant = 0;
        int scale = 0;
        const auto take_digit = [&](bool fraction) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (significant < 19) {
                if (digits != 0 || d != 0) ++significant;
                digits = digits * 10 + d;
                if (fraction) --scale;
            } else {
                significant = 20;  // too many for the quick route
            }
            ++pos_;
        };
        if (eat('0')) {
        } else if (is_digit()) {
            while (is_digit()) take_digit(false);
        } else {
            return std::nullopt;
        }
        if (eat('.')) {
            if (!is_digit()) return std::nullopt;
            while (is_digit()) take_digit(true);
        }
        bool negative_exponent = false;
        int exponent = 0;
        if (eat('e') || eat('E')) {
            if (!eat('+')) negative_exponent = eat('-');
            if (!is_digit()) return std::nullopt;
            while (is_digit()) {
                if (exponent < 10000) exponent = exponent * 10 + (text_[pos_] - '0');
                ++pos_;
            }
        }
        scale += negative_exponent ? -exponent : exponent;
        // Up to 15 digits and a power of ten up to 22 are both exact doubles, so one IEEE
        // multiplication or division rounds once, to the very double from_chars gives.
        if (significant <= 15 && scale >= -22 && scale <= 22) {
            static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double value = static_cast<double>(digits);
            value = scale < 0 ? value / POWERS[-scale] : value * POWERS[scale];
            return utils::to_f32(negative ? -value : value);
        }
        double value = 0;
        auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds to zero, too large to infinity, as a float conversion would.
            value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
            if (negative) value = -value;
        } else if (ec != std::errc() || end != text_.data() + pos_) {
            return std::nullopt;
        }
        return utils::to_f32(value);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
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
