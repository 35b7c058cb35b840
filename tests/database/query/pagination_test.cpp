/*
 * Checks how page, limit and order settings are read from query pairs and turned into a page size,
 * an offset and an ORDER BY term. The first tests look at each step alone, with out-of-range
 * numbers and unusable column names among the inputs. The last one puts the results into a real
 * query on a temporary database, so the pieces are also shown to work together.
 */
#include "database/query/pagination.h"

#include "database/entity/images.h"
#include "support/temp_database.h"

#include <gtest/gtest.h>

#include <limits>

namespace tesvani::database::query::pagination {
namespace {

TEST(QueryPagination, PageSize) {
    struct Case {
        std::optional<std::int64_t> limit;
        std::int64_t size;
    };
    // No limit and a limit of 0 both mean 20, positive limits stop at 10000, and a negative limit
    // of whatever size gives 65535.
    const Case cases[] = {{std::nullopt, 20}, {0, 20},        {1, 1},         {10000, 10000},
                          {10001, 10000},     {20000, 10000}, {-1, 65535},    {-99999, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        Pagination p;
        p.limit = c.limit;
        p.page = 3;
        EXPECT_EQ(p.page_size(), c.size);
        EXPECT_EQ(p.offset(), 3 * c.size);
    }
    // The largest page times the default size of 20 does not fit a signed 64-bit integer. The
    // offset has to stop at the maximum, since a wrapped product could turn negative or point at
    // an early page.
    Pagination huge;
    huge.page = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(huge.offset(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Pagination{}.offset(), 0);
}

TEST(QueryPagination, OrderColumn) {
    struct Case {
        std::optional<std::string> order_by;
        std::string prefix;
        std::string sql;
    };
    // A column name cannot be bound as a parameter, so only names from the column list may reach
    // the SQL. An unusable name falls back to `created_at` but keeps a direction that was
    // recognised: `asc:nosuch` gives `created_at ASC`, while `path:asc`, whose first part is no
    // direction, gives `created_at DESC`.
    const Case cases[] = {
        {std::nullopt, "", "created_at DESC"},
        {std::nullopt, "images", "\"images\".\"created_at\" DESC"},
        {"asc:path", "", "path ASC"},
        {"ASC:path", "images", "\"images\".\"path\" ASC"},
        {"desc:name", "", "name DESC"},
        {"path:asc", "", "created_at DESC"},
        {"+name", "", "name ASC"},
        {"++name", "", "name ASC"},
        {"-name", "", "name DESC"},
        {"name", "", "name DESC"},
        {"  name \t", "", "name DESC"},
        {"+", "", "created_at ASC"},
        {"", "", "created_at DESC"},
        {":", "", "created_at DESC"},
        {"asc:na-me", "", "created_at ASC"},
        {"asc:nosuch", "", "created_at ASC"},
        {"-created_at; DROP TABLE images", "", "created_at DESC"},
        {"asc:path DESC, (SELECT 1)", "", "created_at ASC"},
        {"asc:\"path\"", "", "created_at ASC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order_by.value_or("<none>") + " / " + c.prefix);
        Pagination p;
        p.order_by = c.order_by;
        EXPECT_EQ(p.order_column(c.prefix, entity::images::COLUMN_NAMES).sql(), c.sql);
    }
}

TEST(QueryPagination, FromQuery) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A leading plus sign is accepted, a negative limit is kept as it stands until page_size()
    // maps it, and an unknown field is ignored.
    auto read = Pagination::from_query({{"page", "+2"}, {"limit", "-5"}, {"order_by", "asc:path"},
                                        {"other", "x"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->page, 2u);
    EXPECT_EQ(read->limit, -5);
    EXPECT_EQ(read->order_by, "asc:path");

    // Each entry is refused as a whole: a negative or fractional page, a limit that is no number
    // or exceeds 64 bits, and a field given twice.
    const Pairs bad[] = {
        {{"page", "-1"}},
        {{"page", "1.5"}},
        {{"limit", "abc"}},
        {{"limit", "99999999999999999999"}},
        {{"page", "1"}, {"page", "2"}},
        {{"order_by", "a"}, {"order_by", "b"}},
    };
    for (const auto& pairs : bad) {
        SCOPED_TRACE(pairs.front().first + "=" + pairs.front().second);
        EXPECT_FALSE(Pagination::from_query(pairs));
    }
}

TEST(QueryPagination, PagesThroughRowsInOrder) {
    test::TempDatabase db;
    // The rows go in out of order on purpose. Pages count from 0, so page 1 of size 2 skips `/p/a`
    // and `/p/b` and leaves `/p/c`; in insertion order the same offset would give `/p/a`.
    for (const char* path : {"/p/b", "/p/c", "/p/a"}) {
        ASSERT_TRUE(db.connection().execute(
            "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
            "VALUES ('n', ?, '/p', 1, 'image/jpeg', 'H', 'now')",
            {path}));
    }
    Pagination p;
    p.order_by = "asc:path";
    p.limit = 2;
    p.page = 1;
    auto rows = db.connection().query(
        "SELECT path FROM images ORDER BY " +
            p.order_column("images", entity::images::COLUMN_NAMES).sql() + " LIMIT ? OFFSET ?",
        {p.page_size(), p.offset()});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].at(0).text(), "/p/c");
}

}  // namespace
}  // namespace tesvani::database::query::pagination
