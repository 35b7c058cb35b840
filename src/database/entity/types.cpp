/*
 * Converts between stored column text and working values for JSON and decimals. Both types keep
 * text as their value and parse it on demand. Decimal input in plain notation stays text
 * throughout, while exponent notation goes through a double and comes back as fixed notation.
 */
#include "database/entity/types.h"

#include "utils/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace tesvani::database::entity {

Json Json::of(const nlohmann::json& value) { return Json{value.dump()}; }
Json Json::of(const nlohmann::ordered_json& value) { return Json{value.dump()}; }

nlohmann::json Json::value() const {
    // Depth is checked before parsing, and the parser is told not to throw. Text failing either
    // step comes back as a JSON string holding it verbatim.
    if (!utils::json::check_depth(text)) return nlohmann::json(text);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return nlohmann::json(text);
    return parsed;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t mantissa = pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++digits;
    }
    // Rejects "", "-" and ".", and guarantees that `plain` below is not empty.
    if (digits == 0) return std::nullopt;
    if (pos == text.size()) {
        // Digits are copied, not converted, so long fractions and trailing zeros survive: "+.50"
        // becomes "0.50" and "-5." becomes "-5".
        std::string plain(text.substr(mantissa));
        if (plain.front() == '.') plain.insert(plain.begin(), '0');
        if (plain.back() == '.') plain.pop_back();
        if (text.front() == '-') plain.insert(plain.begin(), '-');
        return Decimal{plain};
    }
    if (text[pos] != 'e' && text[pos] != 'E') return std::nullopt;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == exponent || pos != text.size()) return std::nullopt;
    // from_chars takes no leading plus sign.
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // An exponent is expanded: "1.5e3" gives "1500". Precision here is that of a double, and a
    // value out of its range has already returned none.
    return from_double(value);
}

std::optional<Decimal> Decimal::from_double(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    // Fixed notation can need over 300 characters, for the largest and the smallest doubles alike.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::nullopt;
    std::string text(buffer, end);
    if (text == "-0") text = "0";
    return Decimal{text};
}

double Decimal::to_double() const {
    double value = 0;
    // On failure from_chars leaves `value` alone, so unreadable text gives 0.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace tesvani::database::entity
