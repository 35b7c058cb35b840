/*
 * Pins the placeholder rules of format_time on one fixed instant, then holds the functions that
 * read the clock against the system clock.
 */
#include "utils/time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace tesvani::utils {
namespace {
using namespace std::chrono;

system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(UtilsTime, FormatsBracketedDescriptions) {
    const auto t = at(2025, 6, 1, 9, 30, 5);
    // A blank format, an unclosed bracket and an unknown name each give the default of
    // year/month/day. Other text stays and blanks at the ends go: " [year]-[month] " gives
    // "2025-06".
    const std::pair<const char*, const char*> cases[] = {
        {"", "2025/06/01"},
        {"   ", "2025/06/01"},
        {"[year][month][day][hour][minute][second]", "20250601093005"},
        {" [year]-[month] ", "2025-06"},
        {"[year", "2025/06/01"},
        {"[weekday]", "2025/06/01"},
        {"at [hour]h", "at 09h"},
    };
    for (const auto& [format, expected] : cases) {
        SCOPED_TRACE(format);
        EXPECT_EQ(format_time(t, format), expected);
    }
}

TEST(UtilsTime, CurrentTimesAreUtc) {
    const auto now = system_clock::now();
    const auto today = format_time(now, "[year]-[month]-[day]");
    const auto tomorrow = format_time(now + days(1), "");
    const auto got = file_name_today();
    // A blank format means the default here too, so the expected value is made with an empty one.
    const auto got_tomorrow = date(1, " ");
    // The clock may pass midnight between the two reads; accept the next day then.
    EXPECT_TRUE(got == today || got == format_time(now + days(1), "[year]-[month]-[day]")) << got;
    EXPECT_TRUE(got_tomorrow == tomorrow || got_tomorrow == format_time(now + days(2), "")) << got_tomorrow;
    const auto ts = std::stoll(timestamp());
    // Two seconds of slack cover the time between the two clock reads.
    EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
}  // namespace tesvani::utils
