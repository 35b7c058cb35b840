/*
 * Checks when scheduled jobs run. The first test computes the next run for fixed times in two time
 * zones, without waiting. The second starts a real job and waits for it, so it can take up to
 * about ten seconds.
 */
#include "schedule/run.h"

#include "entry/runtime.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>

using namespace tesvani;

namespace {

// The result depends on the time zone in force at the call, so TZ must be set first. The fields
// count years from 1900 and months from 0, and a negative tm_isdst lets mktime work out daylight
// saving itself.
std::time_t local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

TEST(ScheduleRun, NextRunFollowsTheLocalClock) {
    // A zone 5:45 off UTC: ten-minute marks of local time are not those of UTC.
    for (const char* zone : {"UTC", "Asia/Kathmandu"}) {
        SCOPED_TRACE(zone);
        test::ScopedEnv tz("TZ", zone);
        // Makes the C library read the new TZ now; localtime_r is not required to do so by itself.
        // The cases are built inside the loop because their times depend on it. In Kathmandu 12:10
        // is 06:25 UTC, so marks counted in UTC would be wrong there.
        tzset();
        struct Case {
            const char* name;
            std::time_t now;
            schedule::Period period;
            std::time_t expected;
        };
        // The next run is always later than now: a time already on a mark moves on to the
        // following one, so 12:00:00 gives 12:00:10 and a job cannot be scheduled twice for one
        // mark.
        const Case cases[] = {
            {"on a ten-second mark", local(2025, 1, 31, 12, 0, 0), schedule::Period::TenSeconds,
             local(2025, 1, 31, 12, 0, 10)},
            {"just before a mark", local(2025, 1, 31, 12, 0, 9), schedule::Period::TenSeconds,
             local(2025, 1, 31, 12, 0, 10)},
            {"into the next minute", local(2025, 1, 31, 12, 0, 55), schedule::Period::TenSeconds,
             local(2025, 1, 31, 12, 1, 0)},
            {"on a ten-minute mark", local(2025, 1, 31, 12, 0, 0), schedule::Period::TenMinutes,
             local(2025, 1, 31, 12, 10, 0)},
            {"mid-interval", local(2025, 1, 31, 12, 3, 0), schedule::Period::TenMinutes,
             local(2025, 1, 31, 12, 10, 0)},
            {"into the next day", local(2025, 1, 31, 23, 55, 30), schedule::Period::TenMinutes,
             local(2025, 2, 1, 0, 0, 0)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(schedule::next_run(c.now, c.period), c.expected);
        }
    }
    // The last ScopedEnv has ended by now, so the library reads TZ again for the tests that
    // follow.
    tzset();
}

TEST(ScheduleRun, JobRunsOnTheNextMark) {
    entry::Runtime runtime(1);
    std::mutex mutex;
    std::condition_variable ran;
    std::optional<std::time_t> first;
    schedule::spawn_job(runtime, schedule::Period::TenSeconds, [&] {
        std::lock_guard lock(mutex);
        if (!first) first = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        ran.notify_all();
    });
    std::unique_lock lock(mutex);
    // The next mark is at most 10 seconds away, which leaves 5 to spare. Waiting releases the
    // mutex so the job can take it, and the condition also covers a job that ran before the wait
    // began.
    ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(15), [&] { return first.has_value(); }));
    std::tm local{};
    localtime_r(&*first, &local);
    // The job has to start within the same second as its mark; one second late would leave a
    // remainder of 1.
    EXPECT_EQ(local.tm_sec % 10, 0);
}
