#include "server/route/utils/utils_fixture.h"

#include "database/database.h"
#include "database/items/kv.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/crash_guard.h"
#include "image_task/status.h"
#include "image_task/threads.h"
#include "image_task/tracker.h"
#include "support/library_rows.h"
#include "utils/dir.h"
#include "utils/env.h"
#include "vector/image_embedding.h"

#include <chrono>
#include <fstream>

namespace tesvani::server::test {
namespace {

using image_task::tracker::State;

class UtilsMaintenance : public UtilsApi {
protected:
    void face(const std::string& hash, std::optional<std::int64_t> person = std::nullopt) {
        sql("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES ('/c', '[1]', '{}', ?, ?, '', ?, '2024-01-01T00:00:00Z')",
            {hash, "face-" + hash, database::Value(person)});
    }
    std::int64_t rows(const std::string& table, const std::string& hash) {
        return number("SELECT COUNT(*) FROM " + table + " WHERE file_hash = ?", {hash});
    }
    // What the index routes reset: an automatic place album with its member, an automatic
    // person with a face, an embedding and the features of image "HA"; and a user's album with
    // a member.
    void classified_library() {
        sql("INSERT INTO virtual_directories (name, parent_id, type, auto, created_at) "
            "VALUES ('Paris', 0, 'geo', 1, '2024-01-01T00:00:00Z')");
        member(static_cast<std::int32_t>(number("SELECT MAX(id) FROM virtual_directories")), "/m/HA.jpg", "HA", "geo");
        // A photo the user filed into their own album from a place album keeps the place kind.
        member(album("mine"), "/p/u.jpg", "HU", "geo");
        sql("INSERT INTO persons (name, auto, created_at) VALUES ('', 1, '2024-01-01T00:00:00Z')");
        face("HA", number("SELECT MAX(id) FROM persons"));
        image("/p/a.jpg", "HA");
        sql("UPDATE images SET features = '[1]' WHERE file_hash = 'HA'");
        sql("INSERT INTO embeddings (file_hash, vector) VALUES ('HA', '[1]')");
    }
    // The rows of `classified_library` still there, in its order.
    std::vector<std::int64_t> classified_left() {
        // By name and hash: the pass may make albums of its own for the new photos.
        return {number("SELECT COUNT(*) FROM virtual_directories WHERE name = 'Paris'"),
                number("SELECT COUNT(*) FROM virtual_files WHERE file_hash = 'HA'"),
                number("SELECT COUNT(*) FROM virtual_directories WHERE name = 'mine'"),
                number("SELECT COUNT(*) FROM persons"),
                rows("faces", "HA"),
                number("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"),
                rows("embeddings", "HA"),
                number("SELECT COUNT(*) FROM images WHERE file_hash = 'HA' AND features IS NOT NULL"),
                rows("images", "HA"),
                rows("virtual_files", "HU")};
    }

    // A start tracker that says a pass is running: without the reset no pass would start.
    tesvani::test::ScopedEnv locked_{"TESVANI_TASK_TRACKER_LOCKED", "true"};
    tesvani::test::ScopedEnv current_{"TESVANI_TASK_TRACKER_CURRENT", "5"};
    tesvani::test::ScopedEnv latest_{"TESVANI_TASK_TRACKER_LATEST", "9"};
};

// The index routes on the process's own library with the indexing stage running.
class UtilsIndexRoutes : public UtilsMaintenance {
protected:
    void SetUp() override {
        UtilsMaintenance::SetUp();
        ASSERT_TRUE(database::init());
        image_task::pool::common::preprocessing::run();
        sql("INSERT INTO folders (name, path, created_at) VALUES ('p', ?, '2024-01-01T00:00:00Z')",
            {files_.path().generic_string()});
    }
    void TearDown() override {
        EXPECT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
        EXPECT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));
        ASSERT_TRUE(database::database_close());
        UtilsMaintenance::TearDown();
    }
    // Whether a pass has put `path` into the library and ended.
    bool indexed(const std::filesystem::path& path) {
        auto tracking = database::items::kv::get("task_tracking");
        if (!tracking || *tracking == nlohmann::json(true)) return false;
        auto found = db_.connection().query_value("SELECT COUNT(*) FROM images WHERE path = ?", {path.string()});
        return found && *found && (*found)->integer() == 1;
    }

    tesvani::test::ScopedEnv url_{"TESVANI_DATABASE_URL", db_.url(true)};
};

TEST_F(UtilsIndexRoutes, EachResetsItsShareThenPassesOverEveryLibraryFolder) {
    struct Case {
        const char* route;
        std::vector<std::int64_t> left;  // as classified_left
    };
    const Case cases[] = {
        {"/refresh_index", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"/rebuild_index", {0, 0, 1, 0, 1, 0, 1, 1, 1, 1}},
        {"/rebuild_embbeding", {0, 0, 1, 0, 0, 0, 0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        for (const char* table : {"virtual_files", "virtual_directories", "persons", "faces", "embeddings"}) {
            sql(std::string("DELETE FROM ") + table);
        }
        sql("DELETE FROM images WHERE file_hash = 'HA'");
        classified_library();
        image_task::tracker::reset_tracker(false);
        utils::env::set("TESVANI_TASK_TRACKER_CURRENT", "5");
        utils::env::set("TESVANI_TASK_TRACKER_LATEST", "9");
        // A new photo per case: its row shows that this case's pass ran.
        const auto new_photo = photo(std::string(c.route + 1) + ".jpg", 320, 240);

        EXPECT_EQ(call_json("GET", std::string(c.route) + "?all=false"), (nlohmann::json{{"message", "ok"}}));
        // The reset lets the start through, which locks the tracker again.
        EXPECT_EQ(image_task::tracker::state(), (State{true, 0, 0}));
        EXPECT_EQ(classified_left(), c.left);
        EXPECT_TRUE(tesvani::test::eventually([&] { return indexed(new_photo); }));
        ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
    }
}

// "Rebuild Index" throws away what the analysis made, but the persons the user named or made
// keep every face they hold, with its vector, through the reset and the pass after it.
TEST_F(UtilsIndexRoutes, RebuildEmbeddingsKeepsTheFacesOfTheUsersPersons) {
    image((files_ / "a.jpg").string(), "HA");
    image((files_ / "b.jpg").string(), "HB");
    const auto person = [&](const std::string& name, std::optional<std::int64_t> automatic) {
        sql("INSERT INTO persons (name, auto, created_at) VALUES (?, ?, '2024-01-01T00:00:00Z')",
            {name, database::Value(automatic)});
        return number("SELECT MAX(id) FROM persons");
    };
    int faces = 0;
    const auto add_face = [&](const std::string& hash, std::optional<std::int64_t> owner) {
        ++faces;
        sql("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES ('/c', ?, '{\"x1\":1,\"y1\":1,\"x2\":9,\"y2\":9}', ?, ?, '', ?, '2024-01-01T00:00:00Z')",
            {fmt::format("[0.{},0.5]", faces), hash, fmt::format("face-{}", faces), database::Value(owner)});
    };
    struct Kept {
        std::int64_t id;
        int faces;
    };
    // Named by the user over an automatic person, named and made, made and unnamed.
    const Kept kept[] = {{person("Alice", 1), 2}, {person("Bob", std::nullopt), 2}, {person("", 0), 1}};
    for (const auto& k : kept) {
        for (int i = 0; i < k.faces; ++i) add_face(i % 2 ? "HB" : "HA", k.id);
    }
    const auto machine = person("", 1);
    add_face("HA", machine);
    add_face("HB", machine);
    add_face("HB", std::nullopt);
    sql("INSERT INTO embeddings (file_hash, vector) VALUES ('HA', '[1]')");
    const auto held = [&] {
        return std::vector<std::int64_t>{
            number("SELECT COUNT(*) FROM faces WHERE person_id = ? AND features LIKE '[0.%'", {kept[0].id}),
            number("SELECT COUNT(*) FROM faces WHERE person_id = ? AND features LIKE '[0.%'", {kept[1].id}),
            number("SELECT COUNT(*) FROM faces WHERE person_id = ? AND features LIKE '[0.%'", {kept[2].id}),
            number("SELECT COALESCE(SUM(faces), 0) FROM persons WHERE id IN (?, ?, ?)", {kept[0].id, kept[1].id, kept[2].id}),
            number("SELECT COUNT(*) FROM faces"),
            number("SELECT COUNT(*) FROM persons WHERE id = ?", {machine})};
    };

    EXPECT_EQ(call_json("GET", "/rebuild_embbeding"), (nlohmann::json{{"message", "ok"}}));
    const std::vector<std::int64_t> expected{2, 2, 1, 5, 5, 0};
    EXPECT_EQ(held(), expected);
    EXPECT_EQ(number("SELECT COUNT(*) FROM embeddings"), 0);
    ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
    EXPECT_EQ(held(), expected);
}

TEST_F(UtilsMaintenance, AFailedResetAnswers500AndStartsNoPass) {
    struct Case {
        const char* route;
        const char* trigger;  // none: the process has no library open
        const char* message;
        std::vector<std::int64_t> left;
    };
    const Case cases[] = {
        {"/rebuild_index", "CREATE TRIGGER refuse BEFORE DELETE ON persons BEGIN SELECT RAISE(ABORT, 'kept'); END",
         "kept", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"/rebuild_embbeding", "CREATE TRIGGER refuse BEFORE DELETE ON persons BEGIN SELECT RAISE(ABORT, 'kept'); END",
         "kept", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        // The classification reset is committed before the tables cannot be emptied.
        {"/rebuild_embbeding", nullptr, "数据库连接失败", {0, 0, 1, 0, 1, 0, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.message);
        sql("DROP TRIGGER IF EXISTS refuse");
        for (const char* table : {"virtual_files", "virtual_directories", "persons", "faces", "embeddings", "images"}) {
            sql(std::string("DELETE FROM ") + table);
        }
        classified_library();
        if (c.trigger) sql(c.trigger);
        auto reply = call("GET", c.route);
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
        EXPECT_EQ(classified_left(), c.left);
        EXPECT_EQ(image_task::tracker::state(), (State{true, 5, 9}));
    }
}

// The refused photos are listed, and a retry takes the posted ones (or all) off the list.
TEST_F(UtilsMaintenance, RefusedPhotosAreListedAndTriedAgainOnRequest) {
    namespace crash_guard = image_task::pool::crash_guard;
    // The passes a retry asks for are run by the indexing stage, as in the program: without it
    // their folder lists would wait for it for good.
    image_task::pool::common::preprocessing::run();
    const auto folder = ::tesvani::utils::dir::data() / "analysis";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "refused") << "/p/b.jpg\n/p/a.jpg\n/p/c.jpg\n";
    crash_guard::reset();

    EXPECT_EQ(call_json("GET", "/refused"), nlohmann::json::parse(R"({"paths":["/p/a.jpg","/p/b.jpg","/p/c.jpg"]})"));
    EXPECT_EQ(call_json("POST", "/refused/retry", R"({"paths":["/p/b.jpg","/p/unknown.jpg"]})"),
              nlohmann::json::parse(R"({"retried":1})"));
    EXPECT_FALSE(crash_guard::is_refused("/p/b.jpg"));
    EXPECT_EQ(call_json("GET", "/refused"), nlohmann::json::parse(R"({"paths":["/p/a.jpg","/p/c.jpg"]})"));
    EXPECT_EQ(call("POST", "/refused/retry", R"({"paths":"/p/a.jpg"})").status, 422);
    EXPECT_EQ(call_json("POST", "/refused/retry", "{}"), nlohmann::json::parse(R"({"retried":2})"));
    EXPECT_EQ(call_json("GET", "/refused"), nlohmann::json::parse(R"({"paths":[]})"));
    // The retries asked for a pass and one to follow it: both end here, not inside a later case
    // (no thread left that could send a list, every list sent has had its pass, none is open).
    EXPECT_TRUE(tesvani::test::eventually([] {
        return image_task::threads::at_rest() &&
               image_task::pool::common::preprocessing::wait_quiet(std::chrono::milliseconds(0)) &&
               image_task::status::is_idle();
    }));
    crash_guard::reset();
}

TEST_F(UtilsMaintenance, DeleteMissingRemovesExactlyTheRowsOfVanishedFiles) {
    sql("INSERT INTO folders (name, path, created_at) VALUES ('f', ?, '2024-01-01T00:00:00Z')",
        {files_.path().string()});
    const auto kept = photo("kept.jpg");
    const auto gone = photo("gone.jpg");
    image(kept.string(), "HK");
    image(gone.string(), "HG");
    image((files_ / "never.jpg").string(), "HN", true);  // soft-deleted rows are checked too
    const auto holder = album("holder");
    const std::pair<const char*, std::string> photos[] = {
        {"HK", kept.string()}, {"HG", gone.string()}, {"HN", (files_ / "never.jpg").string()}};
    for (const auto& [hash, path] : photos) {
        face(hash);
        member(holder, path, hash);
    }
    // A photo moved away from the album's member while a copy of it stays: the member follows
    // the copy instead of pointing at nothing.
    const auto copy = photo("copy.jpg");
    const auto moved = photo("moved.jpg");
    image(copy.string(), "HC");
    image(moved.string(), "HC");
    member(holder, moved.string(), "HC");
    // The member of a photo whose library folder was removed waits for it to come back.
    member(holder, "/removed/folder/p.jpg", "HR");
    // An automatic album's members of vanished photos go; the user's album keeps them for the
    // photos' return.
    const auto place = album("place", 0, std::string("geo"));
    sql("UPDATE virtual_directories SET auto = 1 WHERE id = ?", {place});
    member(place, gone.string(), "HG", "geo");
    member(place, kept.string(), "HK", "geo");
    std::filesystem::remove(gone);
    std::filesystem::remove(moved);

    EXPECT_EQ(call_json("GET", "/delete_missing?ignored=1"), (nlohmann::json{{"message", "ok"}}));
    struct Case {
        const char* hash;
        std::int64_t left;
    };
    for (const auto& c : {Case{"HK", 1}, Case{"HG", 0}, Case{"HN", 0}}) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(rows("images", c.hash), c.left);
        EXPECT_EQ(rows("faces", c.hash), c.left);
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE file_hash = ? AND parent_id = ?", {c.hash, holder}), 1);
    }
    EXPECT_EQ(members(place), 1);
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {holder}), 2) << "HK and HC";
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE file_hash = 'HC' AND path = ?", {copy.string()}), 1);
    EXPECT_EQ(rows("virtual_files", "HR"), 1);
    // Nothing more to remove: a second run changes nothing.
    EXPECT_EQ(call_json("GET", "/delete_missing"), (nlohmann::json{{"message", "ok"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 2);
}

TEST_F(UtilsMaintenance, DeleteMissingRunsEveryStepAndReportsTheFirstFailure) {
    // A photo still present shows the folder is reachable, so the other row counts as gone.
    sql("INSERT INTO folders (name, path, created_at) VALUES ('f', ?, '2024-01-01T00:00:00Z')",
        {files_.path().string()});
    image(photo("kept.jpg").string(), "HK");
    image((files_ / "gone.jpg").string(), "HG");
    face("HG");
    // An automatic album's member: its removal shows the last step ran.
    const auto holder = album("holder", 0, std::string("geo"));
    sql("UPDATE virtual_directories SET auto = 1 WHERE id = ?", {holder});
    member(holder, (files_ / "gone.jpg").string(), "HG", "geo");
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

// Ids start again after a reset, so a store left as it was would hold rows under the ids and
// hashes new photos get: searches and grouping would answer with vectors that are gone.
TEST_F(UtilsMaintenance, ResetDatabaseEmptiesTheVectorStore) {
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init());
    image("/p/a.jpg", "HA");
    // The store keeps vectors of the image model's length only.
    std::vector<float> unit(768, 0.0F);
    unit[0] = 1.0F;
    std::string text = "[1";
    for (std::size_t i = 1; i < unit.size(); ++i) text += ",0";
    sql("INSERT INTO embeddings (file_hash, vector) VALUES ('HA', ?)", {text + "]"});
    auto pool = database::connection();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(vector::image_embedding::rebuild(*pool));
    ASSERT_EQ(vector::image_embedding::search(*pool, unit, 10, std::nullopt), std::vector<std::string>{"HA"});

    EXPECT_EQ(call_json("GET", "/reset_database"), (nlohmann::json{{"message", "ok"}}));
    EXPECT_TRUE(vector::image_embedding::search(*pool, unit, 10, std::nullopt).empty());
    const auto table = vector::image_embedding::embedding_table();
    EXPECT_TRUE(!table || table->rows() == 0);
    ASSERT_TRUE(database::database_close());
}

TEST_F(UtilsMaintenance, OptimizeDatabaseCompactsTheFile) {
    EXPECT_EQ(call_json("GET", "/optimize_database"), (nlohmann::json{{"message", "ok"}}));
}

}  // namespace
}  // namespace tesvani::server::test
