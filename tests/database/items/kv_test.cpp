/*
 * Exercises the key/value table: upsert and read on a given connection, get() and set(), which
 * take no connection, and the query filter. The fixture gives each test its own temporary library.
 * The tests lead get() to that library through TESVANI_DATABASE_URL, and set() through the same
 * variable followed by database::init(). What init() opens has to be closed again before the test
 * ends.
 */
#include "database/items/kv.h"

#include "database/database.h"
#include "database/items/library_fixture.h"
#include "support/scoped_env.h"

#include <nlohmann/json.hpp>

namespace tesvani::database::items::kv {
namespace {

using ItemsKv = test::LibraryFixture;

TEST_F(ItemsKv, UpsertReturnsTheEntryIdForInsertAndUpdate) {
    auto first = KV::upsert(KV{"config", entity::Json::of(nlohmann::json{{"a", 1}}), 3}, conn());
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    // A second key goes in between so that the id of the last insert is no longer the id of
    // "config" when that key is written again.
    auto other = KV::upsert(KV{"tags", entity::Json::of(nlohmann::json::array({1, 2})), 0}, conn());
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*first, *other);

    // The same key again: same id (not the connection's last insert), only the value changes.
    auto again = KV::upsert(KV{"config", entity::Json::of(nlohmann::json{{"a", 2}}), 9}, conn());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(count("kv"), 2);
    // The second upsert passed 9, yet the 3 from the insert stays.
    EXPECT_EQ(integer("SELECT status FROM kv WHERE key = 'config'"), 3);
    EXPECT_EQ(integer("SELECT updated_at IS NULL FROM kv WHERE key = 'config'"), 1);

    auto value = get_with_conn("config", conn());
    ASSERT_TRUE(value.has_value());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*value, (nlohmann::json{{"a", 2}}));
}

TEST_F(ItemsKv, ReadsOfMissingOrSoftDeletedKeys) {
    auto missing = get_with_conn("never", conn());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "not found");

    // The row is soft-deleted from the start. The upsert replaces its value and leaves deleted_at
    // set, and the read returns the new value all the same.
    run("INSERT INTO kv (key, value, created_at, deleted_at) VALUES "
        "('old', '1', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')");
    ASSERT_TRUE(KV::upsert(KV{"old", entity::Json::of(nlohmann::json("new")), 0}, conn()).has_value());
    auto value = get_with_conn("old", conn());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "new");
    EXPECT_EQ(integer("SELECT deleted_at IS NOT NULL FROM kv WHERE key = 'old'"), 1);
}

TEST_F(ItemsKv, GetReadsThroughAReadOnlyPoolOfItsOwn) {
    ASSERT_TRUE(KV::upsert(KV{"task_tracking", entity::Json::of(nlohmann::json{{"n", 3}}), 0}, conn())
                    .has_value());
    // database::init() is not called in this test, so the variable is what leads get() to the
    // temporary library.
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(false));
    auto value = get("task_tracking");
    ASSERT_TRUE(value.has_value()) << value.error().describe();
    EXPECT_EQ(*value, (nlohmann::json{{"n", 3}}));
    auto missing = get("never");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(ItemsKv, SetStoresThroughTheOpenDatabase) {
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    // The variable must be set before this call, and set() needs the database that this call
    // opens.
    ASSERT_TRUE(database::init().has_value());
    ASSERT_TRUE(set("tree:00000000000000AB", nlohmann::json::array({1})).has_value());
    ASSERT_TRUE(set("tree:00000000000000AB", nlohmann::json::array({2, 3})).has_value());
    EXPECT_EQ(count("kv"), 1);
    EXPECT_EQ(text("SELECT value || '|' || status FROM kv"), "[2,3]|0");
    // Left open, the database could still be there for a later test that expects set() to fail.
    ASSERT_TRUE(database::database_close().has_value());
}

TEST_F(ItemsKv, SetWithoutAnOpenDatabaseFails) {
    auto stored = set("tree:0000000000000000", nlohmann::json::array());
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().message(), "connection error");
}

TEST_F(ItemsKv, FilterTable) {
    for (const char* key : {"tree:AB", "config", "a_b", "aXb"}) {
        ASSERT_TRUE(KV::upsert(KV{key, entity::Json::of(nlohmann::json(1)), 0}, conn()).has_value());
    }
    struct Case {
        const char* query;
        const char* expected;
    };
    // The key is matched as a pattern anywhere in the stored text, without regard to case. An
    // underscore stands for one character of whatever kind, so a_b finds aXb as well. The deleted
    // pair has no effect here: "config" is not deleted and is still returned.
    const Case cases[] = {
        {"", "aXb,a_b,config,tree:AB"},
        {"key=tree", "tree:AB"},
        {"key=a_b", "aXb,a_b"},
        {"key=CONFIG&deleted=true", "config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value());
        EXPECT_EQ(matching("kv", "key", query->to_condition()), c.expected);
    }
    // A key given twice is refused; neither of the two values wins.
    EXPECT_FALSE(Query::from_query(pairs("key=a&key=b")).has_value());
    EXPECT_FALSE(KV::from_json(nlohmann::json{{"key", "k"}, {"value", 1}}).has_value());
}

}  // namespace
}  // namespace tesvani::database::items::kv
