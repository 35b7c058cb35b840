/*
 * Checks how a begin, an end and a column name become a time condition, both as SQL with bound
 * values and as a readable text with the values filled in. The first test compares the generated
 * strings, the second runs the condition against stored rows to show that instants are compared
 * and not their spelling, and the third reads the settings from query pairs and checks what is
 * refused.
 */
#include "database/query/time_range.h"

#include "support/temp_database.h"

#include <gtest/gtest.h>

namespace tesvani::database::query::time_range {
namespace {

// Turns a test's timestamp into a value. A text that does not parse fails the test and is named in
// the message, but the test goes on with an empty result.
std::optional<entity::DateTime> at(const char* text) {
    auto parsed = entity::DateTime::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return parsed;
}

TEST(QueryTimeRange, Conditions) {
    struct Case {
        const char* name;
        const char* begin;
        const char* end;
        std::optional<std::string> range_at;
        std::optional<std::string> sql;
        std::optional<std::string> text;
    };
    // The bound form joins two ends with BETWEEN, the text form with two comparisons. For
    // `date_time` only the first 19 characters count, the length of `2024-01-01T00:00:00`, so the
    // `-05:00` of the begin is gone from the text. A reversed range, a range without dates, and a
    // missing or malformed column each give neither form.
    const Case cases[] = {
        {"both", "2024-01-01T00:00:00Z", "2024-02-01T00:00:00+02:00", "created_at",
         "datetime(created_at) BETWEEN datetime(?) AND datetime(?)",
         "datetime(created_at) >= datetime('2024-01-01T00:00:00Z') AND datetime(created_at) <= "
         "datetime('2024-02-01T00:00:00+02:00')"},
        // The date taken compares by the clock it shows, offsets left out on both sides.
        {"begin only", "2024-01-01T00:00:00-05:00", nullptr, "date_time",
         "datetime(substr(date_time, 1, 19)) >= datetime(?)",
         "datetime(substr(date_time, 1, 19)) >= datetime('2024-01-01T00:00:00')"},
        {"end only", nullptr, "2024-01-01T00:00:00Z", "date_time",
         "datetime(substr(date_time, 1, 19)) <= datetime(?)",
         "datetime(substr(date_time, 1, 19)) <= datetime('2024-01-01T00:00:00')"},
        {"begin after end", "2024-03-01T00:00:00Z", "2024-01-01T00:00:00Z", "created_at",
         std::nullopt, std::nullopt},
        {"no dates", nullptr, nullptr, "created_at", std::nullopt, std::nullopt},
        {"no column", "2024-01-01T00:00:00Z", nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"semicolon", "2024-01-01T00:00:00Z", nullptr, "created_at;DROP", std::nullopt,
         std::nullopt},
        {"blank", "2024-01-01T00:00:00Z", nullptr, "created at", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeRangeQuery range;
        if (c.begin) range.begin = at(c.begin);
        if (c.end) range.end = at(c.end);
        range.range_at = c.range_at;
        auto condition = range.to_query();
        ASSERT_EQ(condition.has_value(), c.sql.has_value());
        if (condition) {
            EXPECT_EQ(condition->sql, *c.sql);
            // Each end that is given binds one value, so a range with both ends has two and a
            // half-open one has one.
            EXPECT_EQ(condition->params.size(), (c.begin ? 1u : 0u) + (c.end ? 1u : 0u));
        }
        EXPECT_EQ(range.to_query_string(), c.text);
    }
}

TEST(QueryTimeRange, ComparesInstantsWhateverTheOffset) {
    test::TempDatabase db;
    ASSERT_TRUE(db.connection().execute_batch(
        "INSERT INTO kv (key, value, created_at) VALUES ('a', '1', '2024-01-01T10:00:00Z');"
        "INSERT INTO kv (key, value, created_at) VALUES ('b', '1', '2024-01-01T12:00:00Z');"));
    // The begin of 11:00 at +02:00 is 09:00 UTC, so the range runs from 09:00 to 11:00 UTC. Row
    // `a` at 10:00 lies inside and row `b` at 12:00 outside. Compared as plain text, `a` would
    // sort before the begin and be lost.
    TimeRangeQuery range;
    range.begin = at("2024-01-01T11:00:00+02:00");
    range.end = at("2024-01-01T11:00:00Z");
    range.range_at = "created_at";
    auto condition = range.to_query();
    ASSERT_TRUE(condition);
    auto rows = db.connection().query("SELECT key FROM kv" + where_clause(*condition),
                                      condition->params);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].at(0).text(), "a");
}

TEST(QueryTimeRange, FromQuery) {
    auto read = TimeRangeQuery::from_query(
        {{"begin", "2024-01-01T00:00:00+08:00"}, {"range_at", "created_at"}, {"x", "y"}});
    ASSERT_TRUE(read);
    // An offset of +08:00 is 8 * 60 = 480 minutes, so the offset written in the text survives
    // parsing.
    EXPECT_EQ(read->begin->offset_minutes(), 480);
    EXPECT_FALSE(read->end);
    // A date without a time, and a time without an offset, are both refused, since neither names
    // one instant.
    EXPECT_FALSE(TimeRangeQuery::from_query({{"begin", "2024-01-01"}}));
    EXPECT_FALSE(TimeRangeQuery::from_query({{"end", "2024-01-01T00:00:00"}}));
    // The repeated field is refused even though both values are equal, and the message has to name
    // the field.
    auto twice = TimeRangeQuery::from_query(
        {{"end", "2024-01-01T00:00:00Z"}, {"end", "2024-01-01T00:00:00Z"}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "duplicate field `end`");
}

}  // namespace
}  // namespace tesvani::database::query::time_range
