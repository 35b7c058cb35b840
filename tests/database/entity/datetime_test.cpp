/*
 * Pins down how DateTime turns stored text and Unix seconds into a value and back into RFC 3339
 * text. A table runs accepted and refused spellings through parse_stored and to_rfc3339. The later
 * tests cover the stricter parse_rfc3339, comparison across offsets and the range of
 * from_unix_seconds.
 */
#include "database/entity/datetime.h"

#include <gtest/gtest.h>

namespace tesvani::database::entity {
namespace {

TEST(EntityDateTime, ReadsAndWritesRfc3339) {
    struct Case {
        const char* stored;
        const char* written;  // nullptr: not readable
    };
    // Writing normalises: .500 becomes .5, .000 disappears and +00:00 becomes Z, while other
    // offsets stay as given. Text without an offset is taken as UTC.
    const Case cases[] = {
        {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
        {"2024-05-01T10:20:30.500Z", "2024-05-01T10:20:30.5Z"},
        {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123456789Z"},
        {"2024-05-01T10:20:30.000Z", "2024-05-01T10:20:30Z"},
        {"2024-05-01T10:20:30+02:00", "2024-05-01T10:20:30+02:00"},
        {"2024-05-01T10:20:30-05:30", "2024-05-01T10:20:30-05:30"},
        {"2024-05-01T10:20:30+00:00", "2024-05-01T10:20:30Z"},
        {"2024-05-01 10:20:30", "2024-05-01T10:20:30Z"},
        {"2024-05-01T10:20:30", "2024-05-01T10:20:30Z"},
        {"2024-05-01 10:20:30.25", "2024-05-01T10:20:30.25Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.000000001-23:59", "9999-12-31T23:59:59.000000001-23:59"},
        {"2024-05-01T00:00:00.100+00:59", "2024-05-01T00:00:00.1+00:59"},
        {"0999-01-09T09:09:09.09Z", "0999-01-09T09:09:09.09Z"},
        {"2024-02-30T10:20:30Z", nullptr},
        {"2024-05-01T24:00:00Z", nullptr},
        {"2024-05-01", nullptr},
        {"2024-05-01T10:20:30.Z", nullptr},
        {"2024-05-01T10:20:30+0200", nullptr},
        {"2024-05-01T10:20:30Zjunk", nullptr},
        {"not a date", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto parsed = DateTime::parse_stored(c.stored);
        ASSERT_EQ(parsed.has_value(), c.written != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->to_rfc3339(), c.written);
        }
    }
}

TEST(EntityDateTime, StrictFormNeedsAnOffset) {
    EXPECT_FALSE(DateTime::parse_rfc3339("2024-05-01 10:20:30"));
    auto local = DateTime::parse_rfc3339("2024-05-01T10:20:30+02:00");
    auto utc = DateTime::parse_rfc3339("2024-05-01T08:20:30Z");
    ASSERT_TRUE(local && utc);
    EXPECT_TRUE(local->same_instant(*utc));
    // 10:20:30 less two hours is 08:20:30Z, the same instant, but equality also looks at the
    // offset.
    EXPECT_NE(*local, *utc);
}

TEST(EntityDateTime, UnixSecondsAndNow) {
    EXPECT_EQ(DateTime::from_unix_seconds(0)->to_rfc3339(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(DateTime::from_unix_seconds(1700000000)->to_rfc3339(), "2023-11-14T22:13:20Z");
    // 300 billion seconds is roughly 9,500 years after 1970, past the four-digit years RFC 3339
    // can write.
    EXPECT_FALSE(DateTime::from_unix_seconds(300'000'000'000LL));
    auto now = DateTime::now_utc().to_rfc3339();
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_TRUE(DateTime::parse_rfc3339(now));
}

}  // namespace
}  // namespace tesvani::database::entity
