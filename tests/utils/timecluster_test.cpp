/*
 * Checks the conversion of date strings to offsets from the first date, and the mapping of
 * clustered offsets back to dates. The conversion returns a variant of offsets or error text, so
 * each table first asserts which of the two it holds.
 */
#include "utils/timecluster.h"

#include <gtest/gtest.h>

namespace tesvani::utils::timecluster {
namespace {

using Offsets = std::vector<std::int64_t>;

TEST(UtilsTimecluster, ConvertsAndRounds) {
    struct Case {
        std::vector<std::string> dates;
        std::string unit;
        std::optional<std::int64_t> round;
        Offsets expected;
    };
    // Rounded rows are not the plain offsets taken to the nearest multiple: with 7, the day
    // offsets 0, 2, 9 become 0, 7, 14, and with 4, the hour offsets 0, 3, 14 become 0, 0, 16. An
    // empty list succeeds before unit or interval is checked, hence "week" and -3 in the last row.
    const Case cases[] = {
        {{"20240101", "20240103", "20240110"}, "day", std::nullopt, {0, 2, 9}},
        {{"20240101", "20240103", "20240110"}, "day", 7, {0, 7, 14}},
        {{"2024010110", "2024010113", "20240102"}, "hour", std::nullopt, {0, 3, 14}},
        {{"2024010110", "2024010113", "20240102"}, "hour", 2, {0, 2, 14}},
        {{"2024010110", "2024010113", "20240102"}, "hour", 4, {0, 0, 16}},
        {{"202401011000", "202401011059"}, "minute", std::nullopt, {0, 59}},
        {{"202401011000", "202401011059"}, "hour", std::nullopt, {0, 0}},
        {{"20240110", "20240101"}, "day", std::nullopt, {0, -9}},
        {{"2024010123", "2024010201"}, "day", std::nullopt, {0, 1}},  // calendar dates only
        {{}, "week", -3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit + " " + (c.dates.empty() ? "" : c.dates.back()));
        auto r = auto_convert_with_custom_round(c.dates, c.unit, c.round);
        ASSERT_TRUE(std::holds_alternative<Offsets>(r)) << std::get<std::string>(r);
        EXPECT_EQ(std::get<Offsets>(r), c.expected);
    }
}

TEST(UtilsTimecluster, Errors) {
    struct Case {
        std::vector<std::string> dates;
        std::string unit;
        std::optional<std::int64_t> round;
        std::string prefix;
    };
    // Length picks the parser and its message, and the calendar is checked: 30 February and hour
    // 24 are refused.
    const Case cases[] = {
        {{"20240101"}, "day", 0, "Round interval must be positive"},
        {{"20240101"}, "day", -3, "Round interval must be positive"},
        {{"2024011"}, "day", std::nullopt, "Unsupported format length: 7"},
        {{"20241301"}, "day", std::nullopt, "Failed to parse date: "},
        {{"20240230"}, "day", std::nullopt, "Failed to parse date: "},
        {{"2024010124"}, "hour", std::nullopt, "Failed to parse datetime: "},
        {{"2024a1011000"}, "minute", std::nullopt, "Failed to parse datetime: "},
        {{"20240101"}, "week", std::nullopt, "Unit must be 'day', 'hour' or 'minute'"},
        {{"20240101", "x"}, "week", std::nullopt, "Unsupported format length: 1"},  // text before unit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto r = auto_convert_with_custom_round(c.dates, c.unit, c.round);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_TRUE(std::get<std::string>(r).starts_with(c.prefix)) << std::get<std::string>(r);
    }
}

TEST(UtilsTimecluster, MapsClustersBack) {
    // Offset 7 belongs to both "b" and "c", and the later date wins. Offsets with no date become
    // UNKNOWN(n), and an empty cluster stays in place.
    const auto out = map_clusters_to_dates({{0, 7}, {99}, {}, {-2}}, {0, 7, 7}, {"a", "b", "c"});
    EXPECT_EQ(out, (std::vector<std::vector<std::string>>{{"a", "c"}, {"UNKNOWN(99)"}, {}, {"UNKNOWN(-2)"}}));
}

}  // namespace
}  // namespace tesvani::utils::timecluster
