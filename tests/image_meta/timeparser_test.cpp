/*
 * Checks how a date and time are read out of a file name, and how the numbers behind them are
 * range-checked. The table-driven tests feed names to try_get_time_inline under a fixed time zone,
 * since the expected offsets hold only there, and compare both the UTC instant and the offset. The
 * last test calls parse_date_time directly with ready-made captures, to see the separate range
 * errors.
 */
#include "image_meta/timeparser.h"

#include "support/scoped_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace tesvani::image_meta::timeparser {
namespace {

namespace chr = std::chrono;

// Does no checking, so the arguments must form a real date. The result is typed as system time,
// but the first test uses it as a local clock reading and the second as a true UTC instant.
chr::sys_seconds at(int y, unsigned m, unsigned d, int h, int mi, int s) {
    return chr::sys_days(chr::year(y) / m / d) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s);
}

TEST(ImageMetaTimeparser, FindsDatesInFileNames) {
    struct Case {
        const char* name;
        chr::sys_seconds wall_clock;
    };
    // Missing parts fall back to their lowest value: "2023-1-5" means midnight and "202301" means
    // the first of the month. In "253000" hour 25 is out of range and becomes 0, while minute 30
    // is kept, giving 00:30:00.
    const Case cases[] = {
        {"IMG_20230115_123456.jpg", at(2023, 1, 15, 12, 34, 56)},
        {"Screenshot 2023-01-15 at 12.34.56.png", at(2023, 1, 15, 12, 34, 56)},
        {"2019-12-31 23.59.59.jpg", at(2019, 12, 31, 23, 59, 59)},
        {"2023-1-5.jpg", at(2023, 1, 5, 0, 0, 0)},
        {"photo_202301.jpg", at(2023, 1, 1, 0, 0, 0)},
        {"20230115_253000.jpg", at(2023, 1, 15, 0, 30, 0)},
        {"VID20230115a123456.mp4", at(2023, 1, 15, 12, 34, 56)},
        {"IMG_20230715_163800.jpg", at(2023, 7, 15, 16, 38, 0)},
    };
    // The date in a name is the local clock of its own day, read like a camera clock without an
    // offset, whatever the season is now.
    test::ScopedZone in("America/New_York");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = try_get_time_inline(c.name);
        ASSERT_TRUE(parsed) << parsed.error().describe();
        EXPECT_EQ(parsed->offset_seconds, from_zone_wall_clock(c.wall_clock).offset_seconds);
        // July is the only summer month in the table, so a new case in another daylight-saving
        // month needs this condition widened. The fixed -4 and -5 hours also pin the offset
        // independently of from_zone_wall_clock.
        const bool summer = chr::year_month_day(chr::floor<chr::days>(c.wall_clock)).month() == chr::July;
        EXPECT_EQ(parsed->offset_seconds, (summer ? -4 : -5) * 3600);
        // Adding the offset to the instant must give back the clock in the name: 12:34:56 in
        // January is 17:34:56 UTC, less 18000 seconds.
        EXPECT_EQ(parsed->utc + chr::seconds(parsed->offset_seconds), c.wall_clock);
    }
}

TEST(ImageMetaTimeparser, FallsBackToTheLatestUnixTimestamp) {
    struct Case {
        const char* name;
        chr::sys_seconds utc;
    };
    // 1673784000 is 2023-01-15 12:00:00 UTC. The 13-digit form is the same instant in
    // milliseconds, with the 123 dropped, and of two timestamps the larger is expected.
    const Case cases[] = {
        {"1673784000.jpg", at(2023, 1, 15, 12, 0, 0)},
        {"1673784000123.jpg", at(2023, 1, 15, 12, 0, 0)},
        {"a_1600000000_b_1673784000.jpg", at(2023, 1, 15, 12, 0, 0)},
    };
    // An instant, shown at the local offset as file times are.
    test::ScopedZone in("Asia/Shanghai");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = try_get_time_inline(c.name);
        ASSERT_TRUE(parsed) << parsed.error().describe();
        EXPECT_EQ(parsed->offset_seconds, 8 * 3600);
        EXPECT_EQ(parsed->utc, c.utc);
    }
}

TEST(ImageMetaTimeparser, NamesWithoutADateFail) {
    // In turn: month 13, 30 February, a two-digit year, a year with no month, four digits that
    // give no date, and an empty name. One message covers them all.
    for (const char* name : {"20231301_000000.jpg", "20230230.jpg", "23-01-15.jpg", "DSC_2019.JPG", "IMG_1234.JPG",
                             ""}) {
        SCOPED_TRACE(name);
        auto parsed = try_get_time_inline(name);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "无法解析有效的时间");
    }
}

TEST(ImageMetaTimeparser, ParseDateTimeChecksItsRanges) {
    struct Case {
        std::vector<std::string> captures;
        const char* error;
    };
    const Case cases[] = {
        {{"", "2023", "20", "13", "01"}, "月份超出范围"},
        {{"", "2023", "20", "12", "32"}, "日期超出范围"},
        {{"", "2150", "21", "12", "01"}, "日期时间不在有效范围内"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // 3 and 4 are the indexes of the month and day in captures, so "13" at index 3 gives the
        // month error and "32" at index 4 the day error. The 2150 row has a valid month and day,
        // so only its year can be refused.
        auto parsed = parse_date_time(c.captures, 3, 4, false, false, false);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.error);
    }
    // Day 29 is within the range of days, so this depends on the calendar: February 2023 has 28
    // days, 2024 is a leap year.
    EXPECT_FALSE(parse_date_time({"", "2023", "20", "02", "29"}, 3, 4, false, false, false));
    EXPECT_TRUE(parse_date_time({"", "2024", "20", "02", "29"}, 3, 4, false, false, false));
}

}  // namespace
}  // namespace tesvani::image_meta::timeparser
