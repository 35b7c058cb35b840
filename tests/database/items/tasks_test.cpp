/*
 * Runs the task items through one database in a fixed order: rows are stored in a committed
 * transaction, filtered by query text, and then one is updated by id. The filter table and the
 * update both read what the first block committed, so that block has to stay in front.
 */
#include "database/items/tasks.h"

#include "database/items/library_fixture.h"

#include <nlohmann/json.hpp>

namespace tesvani::database::items::tasks {
namespace {

using ItemsTasks = test::LibraryFixture;

TEST_F(ItemsTasks, SetUpdateAndFilter) {
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(set(*tx, "copy", "/from/a", nlohmann::json{{"kind", "copy"}}).has_value());
        ASSERT_TRUE(set(*tx, "Copy", "", nlohmann::json::array()).has_value());
        ASSERT_TRUE(set(*tx, "remove", "/from/b", nullptr).has_value());
        ASSERT_TRUE(tx->commit().has_value());
    }
    // Leaves extra out. The case extra= below must find Copy, stored with an empty extra, and not
    // this row.
    run("INSERT INTO tasks (type, content, status, created_at) VALUES ('none', '1', 2, "
        "'2024-01-01T00:00:00Z')");
    run("UPDATE tasks SET deleted_at = '2024-02-01T00:00:00Z' WHERE type = 'remove'");
    struct Case {
        const char* query;
        const char* expected;
    };
    // An empty type filters nothing, while an empty extra is a real condition. type=copy ignores
    // case, and deleted=true doesn't narrow the list.
    const Case cases[] = {
        {"", "Copy,copy,none,remove"},
        {"type=", "Copy,copy,none,remove"},
        {"type=copy", "Copy,copy"},
        {"extra=", "Copy"},
        {"status=2", "none"},
        {"deleted=true", "Copy,copy,none,remove"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value());
        EXPECT_EQ(matching("tasks", "type", query->to_condition()), c.expected);
    }
    // A status that is no number and a key given twice are refused, not ignored.
    EXPECT_FALSE(Query::from_query(pairs("status=abc")).has_value());
    EXPECT_FALSE(Query::from_query(pairs("type=a&type=b")).has_value());

    // An update without `extra` keeps the stored one.
    const auto id = static_cast<std::int32_t>(*integer("SELECT id FROM tasks WHERE type = 'copy'"));
    auto body = Task::from_json(nlohmann::json{{"type", "copy"}, {"content", {1}}, {"status", 1}});
    ASSERT_TRUE(body.has_value());
    auto updated = Task::update(conn(), id, *body);
    ASSERT_TRUE(updated.has_value()) << updated.error().describe();
    EXPECT_EQ(updated->status, 1);
    EXPECT_EQ(updated->extra, "/from/a");
    // An id without a row must give an error, not a silent success.
    EXPECT_FALSE(Task::update(conn(), 999, *body).has_value());
    EXPECT_FALSE(Task::from_json(nlohmann::json{{"type", "copy"}, {"content", 1}}).has_value());
}

}  // namespace
}  // namespace tesvani::database::items::tasks
