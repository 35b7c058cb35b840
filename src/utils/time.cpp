/*
 * Renders moments as UTC text from a bracketed description such as "[year]/[month]/[day]". The
 * description is split into literal runs and named components, and the moment's calendar and clock
 * fields are then written out item by item. The day-offset and file-name helpers only pick a
 * moment and a format and hand both to format_time, while the Unix timestamp bypasses the
 * formatter. No state is kept between calls.
 */
#include "utils/time.h"

#include "utils/text.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

namespace tesvani::utils {
namespace {

constexpr std::string_view DEFAULT_FORMAT = "[year]/[month]/[day]";

enum class Component { Literal, Year, Month, Day, Hour, Minute, Second };

struct Item {
    Component component;
    std::string literal;
};

// Gives none for an unclosed bracket or an unknown name, and an empty list for an empty format.
// Names are trimmed, so "[ year ]" works; "[[year]" yields the plain text "[year]", since a
// closing bracket outside a component is literal.
std::optional<std::vector<Item>> parse_description(std::string_view format) {
    std::vector<Item> items;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) items.push_back({Component::Literal, std::move(literal)});
        // Needed after the move above, because a moved-from string has no guaranteed content.
        literal.clear();
    };
    while (!format.empty()) {
        if (format.starts_with("[[")) {  // an escaped bracket
            literal += '[';
            format.remove_prefix(2);
            continue;
        }
        if (format.front() != '[') {
            literal += format.front();
            format.remove_prefix(1);
            continue;
        }
        const auto close = format.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto name = text::trim(format.substr(1, close - 1));
        Component c;
        if (name == "year") c = Component::Year;
        else if (name == "month") c = Component::Month;
        else if (name == "day") c = Component::Day;
        else if (name == "hour") c = Component::Hour;
        else if (name == "minute") c = Component::Minute;
        else if (name == "second") c = Component::Second;
        else return std::nullopt;
        flush();
        items.push_back({c, {}});
        format.remove_prefix(close + 1);
    }
    flush();
    return items;
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point time, std::string_view format) {
    using namespace std::chrono;
    auto items = parse_description(text::trim(format));
    // A blank format parses to an empty list rather than none, so it needs its own check. The
    // default parses, so items holds a value from here on.
    if (text::trim(format).empty() || !items) items = parse_description(DEFAULT_FORMAT);
    // Rounding down keeps the time of day non-negative before 1970: one second before the epoch
    // becomes 1969-12-31 23:59:59.
    const auto day_point = floor<days>(time);
    const year_month_day ymd{day_point};
    const hh_mm_ss hms{floor<seconds>(time - day_point)};
    std::string out;
    for (const auto& item : *items) {
        switch (item.component) {
            case Component::Literal: out += item.literal; break;
            case Component::Year: out += fmt::format("{:04}", static_cast<int>(ymd.year())); break;
            case Component::Month: out += fmt::format("{:02}", static_cast<unsigned>(ymd.month())); break;
            case Component::Day: out += fmt::format("{:02}", static_cast<unsigned>(ymd.day())); break;
            case Component::Hour: out += fmt::format("{:02}", hms.hours().count()); break;
            case Component::Minute: out += fmt::format("{:02}", hms.minutes().count()); break;
            case Component::Second: out += fmt::format("{:02}", hms.seconds().count()); break;
        }
    }
    return out;
}

std::string date(std::int64_t days, std::string_view format) {
    return format_time(std::chrono::system_clock::now() + std::chrono::days(days), format);
}

std::string timestamp() {
    using namespace std::chrono;
    return std::to_string(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

std::string file_name_today() {
    return format_time(std::chrono::system_clock::now(), "[year]-[month]-[day]");
}

}  // namespace tesvani::utils
