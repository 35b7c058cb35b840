#include "database/items/folders.h"

#include "database/database.h"
#include "database/items/library_fixture.h"
#include "support/scoped_env.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <string>
#include <vector>

namespace tesvani::database::items::folders {
namespace {

using ItemsFolders = test::LibraryFixture;

entity::folders::Model folder_row(std::int32_t id, std::string path) {
    entity::folders::Model row;
    row.id = id;
    row.path = std::move(path);
    return row;
}

TEST_F(ItemsFolders, ChainRemoveTakesOnlyTheFolderItself) {
    struct Case {
        const char* name;
        std::string folder;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"underscore is no wildcard", "/p/a_b", {"/p/a_b/1.jpg", "/p/a_b/s/2.jpg"}, {"/p/aXb/3.jpg"}},
        {"percent is no wildcard", "/p/a%", {"/p/a%/1.jpg"}, {"/p/abc/2.jpg", "/p/a/3.jpg"}},
        {"sibling with a longer name", "/p/a", {"/p/a/1.jpg", "/p/a/s/2.jpg"}, {"/p/ab/3.jpg"}},
        {"trailing slash", "/p/a/", {"/p/a/1.jpg"}, {"/p/ab/2.jpg"}},
        {"case counts", "/p/A", {"/p/A/1.jpg"}, {"/p/a/2.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& db = *this;
        ASSERT_TRUE(db.conn().execute("DELETE FROM images").has_value());
        ASSERT_TRUE(db.conn().execute("DELETE FROM folders").has_value());
        const auto id = db.run(
            "INSERT INTO folders (name, path, created_at) VALUES ('f', ?, '2024-01-01T00:00:00Z')",
            {c.folder});
        int serial = 0;
        for (const auto& path : c.gone) db.add_image(path, fmt::format("G{}", ++serial));
        for (const auto& path : c.kept) db.add_image(path, fmt::format("K{}", ++serial));

        std::vector<std::string> unwatched;
        auto removed = Folder::chain_remove({}, {folder_row(id, c.folder)}, db.conn(),
                                            [&](const std::string& p) { unwatched.push_back(p); });
        ASSERT_TRUE(removed.has_value()) << removed.error().describe();
        for (const auto& path : c.gone) {
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM images WHERE path = ?", {path}), 0) << path;
        }
        for (const auto& path : c.kept) {
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM images WHERE path = ?", {path}), 1) << path;
        }
        EXPECT_EQ(db.count("folders"), 0);
        EXPECT_EQ(unwatched, std::vector<std::string>{c.folder});
    }
}

TEST_F(ItemsFolders, ChainRemoveKeepsDerivedRowsOfContentStillInTheLibrary) {
    const auto folder = run(
        "INSERT INTO folders (name, path, created_at) VALUES ('a', '/p/a', '2024-01-01T00:00:00Z')");
    add_image("/p/a/only.jpg", "ONLY");
    add_image("/p/a/dup.jpg", "DUP");
    add_image("/p/b/dup-copy.jpg", "DUP");  // the same content kept in another folder
    add_image("/p/b/gone-before.jpg", "SOFT", true);
    for (const char* hash : {"ONLY", "DUP"}) {
        run("INSERT INTO embeddings (file_hash, vector) VALUES (?, '[1]')", {hash});
    }
    const auto automatic = add_person("", true);
    const auto manual = add_person("Ann", false);
    const auto shared = add_person("", true);
    add_face("ONLY", automatic);
    add_face("ONLY", manual);
    add_face("DUP", shared);
    const auto auto_album = add_album("geo", 0, true);
    const auto kept_album = add_album("dup", 0, true);
    const auto user_album = add_album("mine");
    add_member(auto_album, "ONLY");
    add_member(kept_album, "DUP");
    add_member(user_album, "ONLY");

    auto removed =
        Folder::chain_remove({"ONLY", "DUP", "ONLY"}, {folder_row(folder, "/p/a")}, conn());
    ASSERT_TRUE(removed.has_value()) << removed.error().describe();

    EXPECT_EQ(count("images"), 2);
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM embeddings"), "DUP");
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM faces"), "DUP");
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM virtual_files"), "DUP");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {automatic}), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {manual}), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {shared}), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {auto_album}), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {kept_album}), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {user_album}), 1);
}

TEST_F(ItemsFolders, ChainRemoveFailureChangesNothingAndTellsNoWatcher) {
    const auto folder = run(
        "INSERT INTO folders (name, path, created_at) VALUES ('a', '/p/a', '2024-01-01T00:00:00Z')");
    add_image("/p/a/1.jpg", "H1");
    run("INSERT INTO embeddings (file_hash, vector) VALUES ('H1', '[1]')");
    // A trigger makes the album-member step fail after the earlier deletes ran.
    run("CREATE TRIGGER refuse BEFORE DELETE ON virtual_files BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END");
    add_member(add_album("x"), "H1");

    bool told = false;
    auto removed = Folder::chain_remove({"H1"}, {folder_row(folder, "/p/a")}, conn(),
                                        [&](const std::string&) { told = true; });
    ASSERT_FALSE(removed.has_value());
    EXPECT_NE(removed.error().describe().find("refused"), std::string::npos);
    EXPECT_FALSE(told);
    EXPECT_EQ(count("folders"), 1);
    EXPECT_EQ(count("images"), 1);
    EXPECT_EQ(count("embeddings"), 1);
}

TEST_F(ItemsFolders, ChainRemoveHandlesAFolderOfOneHundredThousandPhotos) {
    constexpr int photos = 100'000;
    const auto folder = run(
        "INSERT INTO folders (name, path, created_at) VALUES ('big', '/big', '2024-01-01T00:00:00Z')");
    // Rows made by SQLite itself keep the set-up fast.
    run(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
        "SELECT i || '.jpg', '/big/' || i || '.jpg', '/big', 1, 'image/jpeg', 'H' || i, "
        "'2024-01-01T00:00:00Z' FROM n",
        photos));
    run("INSERT INTO embeddings (file_hash, vector) SELECT file_hash, '[1]' FROM images");
    add_image("/elsewhere/1.jpg", "H1");
    std::vector<std::string> hashes;
    hashes.reserve(photos);
    for (int i = 1; i <= photos; ++i) hashes.push_back(fmt::format("H{}", i));

    auto removed = Folder::chain_remove(std::move(hashes), {folder_row(folder, "/big")}, conn());
    ASSERT_TRUE(removed.has_value()) << removed.error().describe();
    EXPECT_EQ(count("images"), 1);
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM embeddings"), "H1");
}

TEST_F(ItemsFolders, TryResetDatabaseKeepsALibraryWithAnyFolderRow) {
    run("INSERT INTO folders (name, path, created_at, deleted_at) "
        "VALUES ('a', '/a', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')");
    add_image("/a/1.jpg", "H");
    ASSERT_TRUE(Folder::try_reset_database(conn()).has_value());
    EXPECT_EQ(count("images"), 1);
}

TEST_F(ItemsFolders, TryResetDatabaseEmptiesALibraryWithoutFolders) {
    add_image("/a/1.jpg", "H");
    run("INSERT INTO kv (key, value, created_at) VALUES ('config', '{}', '2024-01-01T00:00:00Z')");
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init().has_value());
    auto reset = Folder::try_reset_database(conn());
    EXPECT_TRUE(reset.has_value()) << reset.error().describe();
    EXPECT_EQ(count("images"), 0);
    EXPECT_EQ(count("kv"), 1);
    ASSERT_TRUE(database::database_close().has_value());
}

TEST_F(ItemsFolders, FilterTableAndPaging) {
    run("INSERT INTO folders (name, type, path, created_at, deleted_at) VALUES "
        "('a', NULL, '/photos/a', '2024-01-01T00:00:00Z', NULL), "
        "('abc', NULL, '/photos/abc', '2024-01-02T00:00:00Z', NULL), "
        "('y', NULL, '/x/photos/a/y', '2024-01-03T00:00:00Z', '2024-02-01T00:00:00Z'), "
        "('t', 'mobile', '/m/2021', '2024-01-04T00:00:00Z', NULL), "
        "('e', '', '/e/a_b', '2024-01-05T00:00:00Z', NULL)");
    struct Case {
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"", "a,abc,y"},
        {"path=/photos/a", "a,abc,y"},
        {"search=2021&path=/photos&type=mobile", "t"},
        {"path=", "a,abc,y"},
        {"type=", "e"},
        {"type=&search=a_b", "e"},
        {"deleted=false", "a,abc"},
        {"deleted=true", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value()) << query.error().describe();
        EXPECT_EQ(matching("folders", "name", query->to_condition()), c.expected);
    }
    EXPECT_FALSE(Query::from_query(pairs("deleted=yes")).has_value());
    EXPECT_FALSE(Query::from_query(pairs("search=a&search=b")).has_value());

    auto lease = conn().acquire();
    ASSERT_TRUE(lease.has_value());
    auto all = Query::from_query(pairs("type=x")).value();
    all.type.reset();
    const auto everything = query::Condition{};
    auto page = Folder::find(*lease, everything,
                             query::pagination::Pagination::from_query(pairs("limit=2&page=1&order_by=asc:name")).value());
    ASSERT_TRUE(page.has_value()) << page.error().describe();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].name, "e");
    EXPECT_EQ((*page)[1].name, "t");
    auto newest = Folder::find(*lease, all.to_condition(), query::pagination::Pagination{});
    ASSERT_TRUE(newest.has_value());
    ASSERT_EQ(newest->size(), 3u);
    EXPECT_EQ(newest->front().name, "y");
}

TEST_F(ItemsFolders, ToModelLeavesAbsentColumnsAlone) {
    auto body = Folder::from_json(nlohmann::json{{"name", "n"}, {"path", "/p"}, {"type", nullptr}});
    ASSERT_TRUE(body.has_value());
    auto row = body->to_model();
    EXPECT_TRUE(row.name.is_set());
    EXPECT_TRUE(row.path.is_set());
    EXPECT_FALSE(row.type.is_set());
    EXPECT_FALSE(row.images.is_set());
    EXPECT_FALSE(Folder::from_json(nlohmann::json{{"name", "n"}}).has_value());
}

}  // namespace
}  // namespace tesvani::database::items::folders
