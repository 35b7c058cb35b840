/*
 * Converts bucket texts of 8, 10 or 12 digits into whole offsets from the first bucket, and turns
 * clusters of such numbers back into texts. Each text is parsed to a moment plus its calendar day;
 * the unit decides which of the two the offsets come from, and an interval may then move them to
 * its multiples. A failure comes back as the string alternative of the variant, without partial
 * results. Mapping back relies on values and texts sharing the same index.
 */
#include "utils/timecluster.h"

#include <fmt/core.h>

#include <chrono>
#include <unordered_map>

namespace tesvani::utils::timecluster {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

struct Parsed {
    sys_seconds time;
    sys_days date;
};

// Parses `digits` characters at `pos` as a number; none when any is not a digit.
std::optional<int> number(const std::string& text, std::size_t pos, std::size_t digits) {
    int value = 0;
    // There is no bounds check here: parse settles the length first, so the ranges it asks for lie
    // inside the text.
    for (std::size_t i = pos; i < pos + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::variant<Parsed, std::string> parse(const std::string& text) {
    const auto length = text.size();
    if (length != 8 && length != 10 && length != 12) {
        return fmt::format("Unsupported format length: {}", length);
    }
    const char* prefix = length == 8 ? "Failed to parse date: " : "Failed to parse datetime: ";
    auto fail = [&](const char* problem) { return std::string(prefix) + problem; };

    const auto year = number(text, 0, 4);
    const auto month = number(text, 4, 2);
    const auto day = number(text, 6, 2);
    if (!year || !month || !day) return fail("invalid digits in the date");
    // Two digits allow months 0 to 99, so range checks follow. The month is checked on its own
    // first so that the message can name it; the full check then catches days such as 20230229.
    const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                          std::chrono::month(static_cast<unsigned>(*month)),
                                          std::chrono::day(static_cast<unsigned>(*day))};
    if (!ymd.month().ok()) return fail("the month component is out of range");
    if (!ymd.ok()) return fail("the day component is out of range");
    int hour = 0, minute = 0;
    if (length >= 10) {
        auto h = number(text, 8, 2);
        if (!h) return fail("invalid digits in the hour");
        if (*h > 23) return fail("the hour component is out of range");
        hour = *h;
    }
    if (length == 12) {
        auto m = number(text, 10, 2);
        if (!m) return fail("invalid digits in the minute");
        if (*m > 59) return fail("the minute component is out of range");
        minute = *m;
    }
    // The day is kept apart from the moment so that day offsets count calendar days: 2024010123
    // and 2024010200 are one hour apart but give a day offset of 1.
    const sys_days date{ymd};
    return Parsed{date + std::chrono::hours(hour) + std::chrono::minutes(minute), date};
}

}  // namespace

std::variant<std::vector<std::int64_t>, std::string> auto_convert_with_custom_round(
    const std::vector<std::string>& dates, const std::string& unit, std::optional<std::int64_t> round) {
    if (dates.empty()) return std::vector<std::int64_t>{};
    std::vector<Parsed> parsed;
    parsed.reserve(dates.size());
    for (const auto& text : dates) {
        auto p = parse(text);
        // The first bad text ends the conversion, and since unit and interval are checked later,
        // its error wins over theirs.
        if (auto* error = std::get_if<std::string>(&p)) return std::move(*error);
        parsed.push_back(std::get<Parsed>(p));
    }
    if (unit != "day" && unit != "hour" && unit != "minute") {
        return std::string("Unit must be 'day', 'hour' or 'minute'");
    }
    const auto& reference = parsed.front();
    std::vector<std::int64_t> offsets;
    offsets.reserve(parsed.size());
    for (const auto& p : parsed) {
        if (unit == "day") {
            offsets.push_back((p.date - reference.date).count());
        } else {
            const auto seconds = (p.time - reference.time).count();
            offsets.push_back(seconds / (unit == "hour" ? 3600 : 60));  // truncates toward zero
        }
    }
    if (!round) return offsets;
    const auto k = *round;
    if (k < 1) return std::string("Round interval must be positive");
    // offsets[i] was made from dates[i], so the index reaches the text whose length helps pick the
    // direction: an 8-digit text rounds up even when the unit is "hour".
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        auto& v = offsets[i];
        const auto rem = v % k;
        // Whole-day buckets round up, hour and minute buckets down.
        if (unit == "day" || dates[i].size() == 8) {
            // With an interval of 3, offset 5 leaves 2 and becomes 5 + 3 - 2 = 6; the test keeps
            // exact multiples where they are.
            if (rem != 0) v = v + k - rem;
        } else {
            v -= rem;
        }
    }
    return offsets;
}

std::vector<std::vector<std::string>> map_clusters_to_dates(
    const std::vector<std::vector<std::int64_t>>& clusters, const std::vector<std::int64_t>& values,
    const std::vector<std::string>& dates) {
    std::unordered_map<std::int64_t, std::string> by_value;
    for (std::size_t i = 0; i < std::min(values.size(), dates.size()); ++i) {
        // A repeated value keeps the last text, so buckets rounded to the same offset all map back
        // to the last one listed.
        by_value[values[i]] = dates[i];
    }
    std::vector<std::vector<std::string>> out;
    out.reserve(clusters.size());
    for (const auto& cluster : clusters) {
        auto& texts = out.emplace_back();
        for (auto v : cluster) {
            auto it = by_value.find(v);
            texts.push_back(it == by_value.end() ? fmt::format("UNKNOWN({})", v) : it->second);
        }
    }
    return out;
}

}  // namespace tesvani::utils::timecluster
