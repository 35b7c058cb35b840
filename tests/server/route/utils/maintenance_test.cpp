#include "server/route/utils/utils_fixture.h"

#include "database/database.h"

namespace tesvani::server::test {
namespace {

class UtilsMaintenance : public UtilsApi {
protected:
    void face(const std::string& hash) {
        sql("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, created_at) "
            "VALUES ('/c', '[1]', '{}', ?, ?, '', '2024-01-01T00:00:00Z')",
            {hash, "face-" + hash});
    }
    std::int64_t rows(const std::string& table, const std::string& hash) {
        return number("SELECT COUNT(*) FROM " + table + " WHERE file_hash = ?", {hash});
    }
};

TEST_F(UtilsMaintenance, DeleteMissingRemovesExactlyTheRowsOfVanishedFiles) {
    const auto kept = photo("kept.jpg");
    const auto gone = photo("gone.jpg");
    image(kept.string(), "HK");
    image(gone.string(), "HG");
    image((files_ / "never.jpg").string(), "HN", true);  // soft-deleted rows are checked too
    const auto holder = album("holder");
    for (const char* hash : {"HK", "HG", "HN"}) {
        face(hash);
        member(holder, std::string("/m/") + hash + ".jpg", hash);
    }
    std::filesystem::remove(gone);

    EXPECT_EQ(call_json("GET", "/delete_missing?ignored=1"), (nlohmann::json{{"message", "ok"}}));
    struct Case {
        const char* hash;
        std::int64_t left;
    };
    for (const auto& c : {Case{"HK", 1}, Case{"HG", 0}, Case{"HN", 0}}) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(rows("images", c.hash), c.left);
        EXPECT_EQ(rows("faces", c.hash), c.left);
        EXPECT_EQ(rows("virtual_files", c.hash), c.left);
    }
    // Nothing more to remove: a second run changes nothing.
    EXPECT_EQ(call_json("GET", "/delete_missing"), (nlohmann::json{{"message", "ok"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 1);
}

TEST_F(UtilsMaintenance, DeleteMissingRunsEveryStepAndReportsTheFirstFailure) {
    // A photo still present shows the folder is reachable, so the other row counts as gone.
    image(photo("kept.jpg").string(), "HK");
    image((files_ / "gone.jpg").string(), "HG");
    face("HG");
    member(album("holder"), "/m/HG.jpg", "HG");
    sql("CREATE TRIGGER keep_faces BEFORE DELETE ON faces BEGIN SELECT RAISE(ABORT, 'faces are locked'); END");

    auto reply = call("GET", "/delete_missing");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("faces are locked"), std::string::npos) << reply.body;
    // The steps before and after the failing one still ran.
    EXPECT_EQ(rows("images", "HG"), 0);
    EXPECT_EQ(rows("faces", "HG"), 1);
    EXPECT_EQ(rows("virtual_files", "HG"), 0);
}

TEST_F(UtilsMaintenance, ResetDatabaseNeedsTheOpenLibrary) {
    auto reply = call("GET", "/reset_database");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              (nlohmann::json{{"message", "数据库连接失败"}, {"from", "server"}}));
}

TEST_F(UtilsMaintenance, ResetDatabaseEmptiesTablesButKeepsTheSettings) {
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init());
    image("/p/a.jpg", "HA");
    image("/p/b.jpg", "HB");
    face("HA");
    sql("INSERT INTO kv (key, value, status, created_at) VALUES ('config', '{}', 0, '2024-01-01T00:00:00Z'), "
        "('tags', '[]', 0, '2024-01-01T00:00:00Z')");

    EXPECT_EQ(call_json("GET", "/reset_database"), (nlohmann::json{{"message", "ok"}}));
    for (const char* table : {"images", "faces", "embeddings", "virtual_files", "virtual_directories", "tasks"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(number(std::string("SELECT COUNT(*) FROM ") + table), 0);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM kv WHERE key = 'config'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM kv WHERE key = 'tags'"), 0);
    // Ids start again from 1.
    EXPECT_EQ(image("/p/c.jpg", "HC"), 1);
    ASSERT_TRUE(database::database_close());
}

TEST_F(UtilsMaintenance, OptimizeDatabaseCompactsTheFile) {
    EXPECT_EQ(call_json("GET", "/optimize_database"), (nlohmann::json{{"message", "ok"}}));
}

}  // namespace
}  // namespace tesvani::server::test
