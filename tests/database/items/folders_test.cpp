/*
 * Tests how library folders are added, renamed, removed, purged and filtered, and what each step
 * does to images, faces, embeddings, persons and albums. The first fixture works on rows alone,
 * while FolderDisk adds a temporary directory tree for operations that also touch the disk. Most
 * tests build a small library, call one operation and read the remaining rows with SQL. Two rules
 * recur: content that still has an image elsewhere keeps its derived rows, and what a user made
 * outlives the photos it refers to. Tests that open the process-wide database close it again at
 * their end.
 */
#include "database/items/folders.h"

#include "database/database.h"
#include "database/items/library_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::database::items::folders {
namespace {

using ItemsFolders = test::LibraryFixture;

namespace fs = std::filesystem;

// Sets only the id and the path, the two values the removal tests rely on; the other fields keep
// their defaults.
entity::folders::Model folder_row(std::int32_t id, std::string path) {
    entity::folders::Model row;
    row.id = id;
    row.path = std::move(path);
    return row;
}

// Each case puts images inside a folder and beside it under a confusable path, then removes the
// folder. A plain LIKE pattern would fail here: "/p/a_b" would also match "/p/aXb", and SQLite's
// LIKE ignores ASCII case by default.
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
        // The cases share one library, so the rows of the case before have to go first.
        ASSERT_TRUE(db.conn().execute("DELETE FROM images").has_value());
        ASSERT_TRUE(db.conn().execute("DELETE FROM folders").has_value());
        const auto id = db.run(
            "INSERT INTO folders (name, path, created_at) VALUES ('f', ?, '2024-01-01T00:00:00Z')",
            {c.folder});
        // The serial runs on across both lists, giving hashes such as G1, G2 and K3, so no image
        // shares content with another.
        int serial = 0;
        for (const auto& path : c.gone) db.add_image(path, fmt::format("G{}", ++serial));
        for (const auto& path : c.kept) db.add_image(path, fmt::format("K{}", ++serial));

        std::vector<std::string> unwatched;
        // The hash list is empty, yet the images must go: they are found by the folder's path, not
        // by their hashes.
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
        // The watcher is told the path as the row holds it, including a trailing slash.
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
    // The three persons differ in what should happen: one automatic and losing its only face, one
    // made by the user, and one automatic whose face belongs to content that stays.
    const auto automatic = add_person("", true);
    const auto manual = add_person("Ann", false);
    const auto shared = add_person("", true);
    add_face("ONLY", automatic);
    add_face("ONLY", manual);
    add_face("DUP", shared);
    // The albums follow the same pattern as the persons; the third one is the user's.
    const auto auto_album = add_album("geo", 0, true);
    const auto kept_album = add_album("dup", 0, true);
    const auto user_album = add_album("mine");
    add_member(auto_album, "ONLY");
    add_member(kept_album, "DUP");
    add_member(user_album, "ONLY");

    // ONLY is given twice and DUP is listed although a copy stays in /p/b, so the removal must
    // cope with repeats and check for itself which content is really gone.
    auto removed =
        Folder::chain_remove({"ONLY", "DUP", "ONLY"}, {folder_row(folder, "/p/a")}, conn());
    ASSERT_TRUE(removed.has_value()) << removed.error().describe();

    // Both rows under /p/b stay, the soft-deleted one included.
    EXPECT_EQ(count("images"), 2);
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM embeddings"), "DUP");
    // Ann's face waits for its content, like the member of the user's album.
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM (SELECT file_hash FROM faces ORDER BY file_hash)"), "DUP,ONLY");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE person_id = ?", {manual}), 1);
    // The member of the user's album waits for its content to come back; the automatic one goes.
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM virtual_files"), "DUP,ONLY");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {automatic}), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {manual}), 1);
    // This automatic person stays because the DUP content, and with it the face, is still in the
    // library.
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
    // The album has to be an automatic one: members of a user's album are kept, so the trigger
    // would not fire for them.
    add_member(add_album("x", 0, true), "H1");

    bool told = false;
    auto removed = Folder::chain_remove({"H1"}, {folder_row(folder, "/p/a")}, conn(),
                                        [&](const std::string&) { told = true; });
    ASSERT_FALSE(removed.has_value());
    EXPECT_NE(removed.error().describe().find("refused"), std::string::npos);
    // Watchers hear of a removal only if it succeeds; otherwise a folder still in the library
    // would no longer be watched.
    EXPECT_FALSE(told);
    EXPECT_EQ(count("folders"), 1);
    EXPECT_EQ(count("images"), 1);
    // The embedding's return shows that the deletes share one transaction with the failing step.
    EXPECT_EQ(count("embeddings"), 1);
}

// One hundred thousand hashes are more than SQLite's default limit on bound parameters in a
// statement, so one placeholder per hash in a single query would fail.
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
    // A copy of one photo outside the folder, so that exactly one of the embeddings has to
    // survive.
    add_image("/elsewhere/1.jpg", "H1");
    std::vector<std::string> hashes;
    hashes.reserve(photos);
    for (int i = 1; i <= photos; ++i) hashes.push_back(fmt::format("H{}", i));

    auto removed = Folder::chain_remove(std::move(hashes), {folder_row(folder, "/big")}, conn());
    ASSERT_TRUE(removed.has_value()) << removed.error().describe();
    EXPECT_EQ(count("images"), 1);
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM embeddings"), "H1");
}

// The only folder row is soft-deleted, and it still counts as a folder: nothing may be cleared.
TEST_F(ItemsFolders, TryResetDatabaseKeepsALibraryWithAnyFolderRow) {
    run("INSERT INTO folders (name, path, created_at, deleted_at) "
        "VALUES ('a', '/a', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')");
    add_image("/a/1.jpg", "H");
    ASSERT_TRUE(Folder::try_reset_database(conn()).has_value());
    EXPECT_EQ(count("images"), 1);
}

// Without folders only derived rows that no image reaches go: what the user made and the id
// counters stay.
TEST_F(ItemsFolders, TryResetDatabaseWithoutFoldersKeepsWhatTheUserMade) {
    add_image("/a/1.jpg", "H");
    run("INSERT INTO kv (key, value, created_at) VALUES ('tags', '[]', '2024-01-01T00:00:00Z')");
    run("INSERT INTO embeddings (file_hash, vector) VALUES ('GONE', '[1]')");
    const auto mine = add_album("mine");
    add_member(mine, "GONE");
    add_member(add_album("auto", 0, true), "GONE");
    add_person("Ann", false);
    // SQLite keeps the highest id given out by an AUTOINCREMENT table here, even after rows are
    // deleted. An unchanged value shows that the table was not recreated.
    const auto last_album = integer("SELECT seq FROM sqlite_sequence WHERE name = 'virtual_directories'");
    // The library is the process's own, as in the program, so that a reset of it would show.
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init().has_value());
    auto reset = Folder::try_reset_database(conn());
    EXPECT_TRUE(reset.has_value()) << reset.error().describe();
    EXPECT_EQ(count("images"), 1);
    EXPECT_EQ(count("embeddings"), 0);
    EXPECT_EQ(count("kv"), 1);
    EXPECT_EQ(count("persons"), 1);
    // The automatic album had only a member of gone content and is removed; "mine" held the same
    // hash and stays along with its member.
    EXPECT_EQ(text("SELECT group_concat(name) FROM virtual_directories"), "mine");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {mine}), 1);
    EXPECT_EQ(integer("SELECT seq FROM sqlite_sequence WHERE name = 'virtual_directories'"), last_album);
    // Closes the process-wide database before the temporary library goes away with the fixture.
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
    // Without a type only rows with a NULL type match, while "type=" asks for the empty string and
    // finds e. A path matches anywhere in the text, so "/photos/a" also finds "/x/photos/a/y". A
    // search takes the place of the path: "search=2021" finds "/m/2021" although the path filter
    // names "/photos".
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
    // Dropping the type after parsing gives the same filter as no type at all, which leaves a, abc
    // and y.
    auto all = Query::from_query(pairs("type=x")).value();
    all.type.reset();
    const auto everything = query::Condition{};
    // Pages count from zero. Sorted by name the rows are a, abc, e, t, y, so page 1 with a limit
    // of 2 holds e and t.
    auto page = Folder::find(*lease, everything,
                             query::pagination::Pagination::from_query(pairs("limit=2&page=1&order_by=asc:name")).value());
    ASSERT_TRUE(page.has_value()) << page.error().describe();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].name, "e");
    EXPECT_EQ((*page)[1].name, "t");
    // The default paging puts the newest row first; of the three matches, y has the latest
    // created_at.
    auto newest = Folder::find(*lease, all.to_condition(), query::pagination::Pagination{});
    ASSERT_TRUE(newest.has_value());
    ASSERT_EQ(newest->size(), 3u);
    EXPECT_EQ(newest->front().name, "y");
}

// A JSON null for the type counts as absent, so the column stays unset instead of being written as
// NULL. The path is required.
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


// Folders on disk under a temporary root, rows in a temporary library.
class FolderDisk : public test::LibraryFixture {
protected:
    // Creates missing parents as well and returns the full path, the form in which rows store it.
    std::string dir(const std::string& relative) {
        const auto path = root_ / relative;
        fs::create_directories(path);
        return path.string();
    }
    // Writes only the row, so tests can store folders that do not exist on disk. A null deleted_at
    // becomes SQL NULL, which marks a live folder. Returns the new id.
    std::int32_t stored(const std::string& path, const char* deleted_at = nullptr) {
        return run("INSERT INTO folders (name, path, created_at, deleted_at) VALUES ('f', ?, '2024-01-01T00:00:00Z', ?)",
                   {path, deleted_at ? database::Value(deleted_at) : database::Value()});
    }
    // Gives the member a path of the test's choosing, for checks of whether that path is rewritten
    // or kept.
    void member_at(std::int32_t album, const std::string& path, const std::string& hash) {
        run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
            "VALUES (?, 'm.jpg', ?, ?, '2024-01-01T00:00:00Z')",
            {album, path, hash});
    }
    // Sorts before joining, so the expected text does not depend on row order. With no rows
    // group_concat gives NULL, which becomes an empty string. The table name is formatted in
    // because SQL cannot bind one.
    std::string paths(std::string_view table) {
        return text(fmt::format("SELECT group_concat(path, ',') FROM (SELECT path FROM {} ORDER BY path)", table))
            .value_or("");
    }
    Folder body(const std::string& path) { return Folder{"f", std::nullopt, path, std::nullopt}; }

    test::TempDir root_;
};

// The steps build on each other: the overlap errors need the folders that earlier steps inserted,
// so their order matters. A refused path must also leave the number of rows unchanged.
TEST_F(FolderDisk, InsertChecksThePathAndOverlaps) {
    const auto lib = dir("t/lib");
    const auto libx = dir("t/libx");
    const auto file = root_ / "t/file.jpg";
    test::write_file(file, "x");
    fs::create_symlink(root_ / "nowhere", root_ / "t/dangling");
    const auto target = dir("elsewhere/real");
    fs::create_symlink(target, root_ / "t/link");
    // Mode 0 takes away all access, but root passes permission checks anyway, so the expected
    // result of that step depends on the effective user.
    const auto locked = dir("locked");
    ::chmod(locked.c_str(), 0);

    struct Step {
        std::string path;
        std::string expected;  // "id" for a new row, "0" for the same text, else the error
    };
    // The same text again gives 0, but the same directory with a trailing slash is an overlap,
    // because only equal text counts as the same entry. The link is kept as written and still
    // covers its target, which the next step finds to be taken.
    const std::vector<Step> steps = {
        {(root_ / "t/missing").string(), "path not exists"},
        {file.string(), "path is not dir"},
        {(root_ / "t/dangling").string(), "path not exists"},
        {lib, "id"},
        {libx, "id"},  // beside "/t/lib", not inside it
        {lib, "0"},
        {lib + "/", "path is inside library folder " + lib},
        {dir("t/lib/sub"), "path is inside library folder " + lib},
        {(root_ / "t").string(), "path contains library folder " + lib},
        {(root_ / "t/link").string(), "id"},  // stored as written, compared by target
        {target, "path is inside library folder " + (root_ / "t/link").string()},
        {locked, ::geteuid() == 0 ? "id" : "path is not readable"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        const auto before = count("folders");
        auto id = Folder::insert(conn(), body(step.path));
        if (step.expected == "id") {
            ASSERT_TRUE(id.has_value()) << id.error().describe();
            EXPECT_GT(*id, 0);
            // Compares with the given text to show that the link was not resolved before storing.
            EXPECT_EQ(text("SELECT path FROM folders WHERE id = ?", {*id}), step.path);
        } else if (step.expected == "0") {
            ASSERT_TRUE(id.has_value()) << id.error().describe();
            EXPECT_EQ(*id, 0);
            EXPECT_EQ(count("folders"), before);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error().message(), step.expected);
            EXPECT_EQ(count("folders"), before);
        }
    }
    ::chmod(locked.c_str(), 0755);

    // A soft-deleted folder given again stays as it was.
    run("UPDATE folders SET deleted_at = '2024-03-01T00:00:00Z', name = 'old' WHERE path = ?", {libx});
    // Name, type and image count all differ from the stored row, so an overwrite or a revival
    // would show in the check below.
    auto again = Folder::insert(conn(), Folder{"new", "x", libx, 5});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(text("SELECT name || '|' || deleted_at || '|' || ifnull(type, '-') FROM folders WHERE path = ?", {libx}),
              "old|2024-03-01T00:00:00Z|-");
}

TEST_F(FolderDisk, RemoveExtTakesTheFolderAndKeepsSharedContent) {
    const auto a = stored("/t/a");
    // This path begins with the text of the removed one but lies beside it, and it holds a copy of
    // the SHARED content.
    stored("/t/a_b");
    add_image("/t/a/1.jpg", "SHARED");
    add_image("/t/a/2.jpg", "OWN");
    add_image("/t/a_b/1.jpg", "SHARED");
    for (const char* hash : {"SHARED", "OWN"}) {
        run("INSERT INTO embeddings (file_hash, vector) VALUES (?, '[1]')", {hash});
        add_face(hash, std::nullopt);
    }
    const auto album = add_album("mine");
    add_member(album, "SHARED");
    add_member(album, "OWN");

    std::vector<std::string> unwatched;
    // Takes only the id; the folder's path and the hashes beneath it have to be looked up from the
    // rows.
    auto removed = Folder::remove_ext(conn(), a, [&](const std::string& p) { unwatched.push_back(p); });
    ASSERT_TRUE(removed.has_value()) << removed.error().describe();
    EXPECT_EQ(unwatched, std::vector<std::string>{"/t/a"});
    EXPECT_EQ(paths("folders"), "/t/a_b");
    EXPECT_EQ(paths("images"), "/t/a_b/1.jpg");
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM embeddings"), "SHARED");
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM faces"), "SHARED");
    // The user's album keeps both members; they point at their photos again when these return.
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM (SELECT file_hash FROM virtual_files ORDER BY 1)"),
              "OWN,SHARED");

    // An unknown id is an error, unlike a purge that matches nothing.
    auto unknown = Folder::remove_ext(conn(), 999);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "Folder not found");
}

// Runs three removals one after the other on the same library: a folder without images, a purge by
// filter, and the last remaining folder.
TEST_F(FolderDisk, RemovalsOfFoldersWithoutImagesAndTheLastFolder) {
    const auto empty = stored("/t/empty");
    stored("/t/kept");
    std::vector<std::string> unwatched;
    const auto unwatch = [&](const std::string& p) { unwatched.push_back(p); };
    // A folder without image rows is removed all the same.
    ASSERT_TRUE(Folder::remove_ext(conn(), empty, unwatch).has_value());
    EXPECT_EQ(paths("folders"), "/t/kept");

    // The purge takes soft-deleted folders without a type; a match of nothing changes nothing.
    run("INSERT INTO folders (name, type, path, created_at, deleted_at) VALUES "
        "('f', 'x', '/t/typed', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')");
    stored("/t/gone", "2024-02-01T00:00:00Z");
    add_image("/t/gone/1.jpg", "G");
    // With the type left unset the filter matches NULL types only, which is why "/t/typed"
    // survives although it is soft-deleted too.
    Query purge;
    purge.deleted = true;
    ASSERT_TRUE(Folder::remove_by_ext(conn(), purge, unwatch).has_value());
    EXPECT_EQ(paths("folders"), "/t/kept,/t/typed");
    EXPECT_EQ(count("images"), 0);
    ASSERT_TRUE(Folder::remove_by_ext(conn(), purge, unwatch).has_value());
    // The second purge added nothing, so each removed folder was reported exactly once.
    EXPECT_EQ(unwatched, (std::vector<std::string>{"/t/empty", "/t/gone"}));

    // Removing the last folder takes only what was indexed under it: nothing is reset.
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init().has_value());
    // One image lies under the last folder and one outside every folder, to tell a removal by path
    // from a reset of the whole library.
    add_image("/t/kept/1.jpg", "K");
    add_image("/elsewhere/1.jpg", "E");
    const auto album = add_album("mine");
    add_member(album, "K");
    // Leaves "/t/kept" as the only folder, so that the id query below yields that row.
    run("DELETE FROM folders WHERE path = '/t/typed'");
    auto last = Folder::remove_ext(conn(), static_cast<std::int32_t>(*integer("SELECT id FROM folders")));
    EXPECT_TRUE(last.has_value()) << last.error().describe();
    EXPECT_EQ(paths("images"), "/elsewhere/1.jpg");
    // The user's album and its member stay, though the member's photo has just been removed.
    EXPECT_EQ(count("virtual_directories"), 1);
    EXPECT_EQ(count("virtual_files"), 1);
    ASSERT_TRUE(database::database_close().has_value());
}

// Slashes and backslashes become dashes; the other reserved characters and control characters
// become one underscore each, so "|?*:" and the quote before it give five. Trailing dots and
// spaces are cut, and a name with nothing left becomes "_". A colon survives in "C:", where a
// letter stands before it, but not in "1:".
TEST(FolderName, CleaningTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b\\c", "a-b-c"},
        {"x<y>z\"|?*:", "x_y_z_____"},
        {std::string("t\tab\x01") + '\0' + "z", "t_ab__z"},
        {"name. . ", "name"},
        {"...", "_"},
        {" ", "_"},
        {"", "_"},
        {"C:", "C:"},
        {"1:", "1_"},
        {"中文 名", "中文 名"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(clean_folder_name(input), expected) << input;
}

// Renames lib/trip to lib/holiday and checks the directory, the folder row, the images and the
// album member together. The paths must agree everywhere, or the rows would point at files that
// have moved.
TEST_F(FolderDisk, RenameRewritesLeadingPrefixesAndTheDisk) {
    const auto old_path = dir("lib/trip");
    dir("lib/trip/day");
    const auto new_path = (root_ / "lib/holiday").string();
    const auto folder = stored(old_path);
    // A sibling whose name begins with the old name; replacing the bare prefix would turn it into
    // "holiday_other".
    stored(dir("lib/trip_other"));
    add_image(old_path + "/1.jpg", "A");
    add_image(old_path + "/day/2.jpg", "B");
    // The old text again further down the path stays as it is.
    const auto repeat = old_path + "/day" + old_path + "/3.jpg";
    // Contains the old path twice. A replacement of every occurrence, as SQL's replace() does,
    // would change the second one too.
    add_image(repeat, "C");
    add_image((root_ / "lib/trip_other/4.jpg").string(), "D");
    member_at(add_album("x"), old_path + "/day/2.jpg", "B");

    auto renamed = Folder::rename_dir(conn(), old_path, "holiday");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().describe();
    EXPECT_EQ(*renamed, new_path);
    EXPECT_TRUE(fs::is_directory(new_path + "/day"));
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_EQ(text("SELECT path || '|' || name FROM folders WHERE id = ?", {folder}), new_path + "|holiday");
    EXPECT_EQ(text("SELECT folder FROM images WHERE file_hash = 'A'"), new_path);
    // The folder column follows the image's own directory, so the subfolder "day" is kept behind
    // the new prefix.
    EXPECT_EQ(text("SELECT path || '|' || folder FROM images WHERE file_hash = 'B'"),
              new_path + "/day/2.jpg|" + new_path + "/day");
    EXPECT_EQ(text("SELECT path FROM images WHERE file_hash = 'C'"), new_path + "/day" + old_path + "/3.jpg");
    EXPECT_EQ(text("SELECT path FROM images WHERE file_hash = 'D'"), (root_ / "lib/trip_other/4.jpg").string());
    EXPECT_EQ(text("SELECT path FROM virtual_files"), new_path + "/day/2.jpg");

    // The first rename moved the directory away, so the old path is now missing on disk.
    auto missing = Folder::rename_dir(conn(), old_path, "again");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "file not found");
}

TEST_F(FolderDisk, RenameWhoseCommitFailsChangesNeitherDiskNorRows) {
    const auto old_path = dir("lib/trip");
    stored(old_path);
    add_image(old_path + "/1.jpg", "A");
    // A deferred foreign key breaks only at the commit, after the folder moved on disk.
    run("CREATE TABLE guard (folder INTEGER REFERENCES missing(id) DEFERRABLE INITIALLY DEFERRED)");
    // Stays empty, so the value 42 that the trigger inserts never finds its parent row.
    run("CREATE TABLE missing (id INTEGER PRIMARY KEY)");
    // Fires on the rename's own update of the folder row and succeeds at that moment, because the
    // deferred key is checked only at commit.
    run("CREATE TRIGGER break_commit AFTER UPDATE ON folders BEGIN INSERT INTO guard VALUES (42); END");
    database::PoolOptions options;
    options.url = db_.url(true);
    // SQLite enforces foreign keys per connection and has them off by default, so the test opens
    // its own connection to the same library with the check turned on.
    options.on_open = "PRAGMA foreign_keys = ON;";
    auto strict = database::Connection::open(options);
    ASSERT_TRUE(strict.has_value()) << strict.error().describe();

    auto renamed = Folder::rename_dir(*strict, old_path, "holiday");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_NE(renamed.error().describe().find("FOREIGN KEY"), std::string::npos) << renamed.error().describe();
    // The directory has to be moved back once the commit fails; otherwise the restored rows would
    // name a path that no longer exists.
    EXPECT_TRUE(fs::is_directory(old_path));
    EXPECT_FALSE(fs::exists(root_ / "lib/holiday"));
    EXPECT_EQ(paths("folders"), old_path);
    EXPECT_EQ(paths("images"), old_path + "/1.jpg");
}

// Covers the rows first with the disk left alone, then the same call with deletion on disk. The
// library folder above the removed path keeps its row throughout.
TEST_F(FolderDisk, RemoveDirTakesRowsBelowThePathOnly) {
    const auto lib = dir("lib");
    stored(lib);
    const auto trip = dir("lib/trip");
    dir("lib/trip/empty/deeper");
    add_image(trip + "/1.jpg", "GONE");
    add_image(trip + "/2.jpg", "SHARED");
    // "trip_b" shares the beginning of "trip" but is not below it, so its row and everything
    // derived from it must stay.
    add_image(lib + "/trip_b/3.jpg", "SIBLING");
    add_image(lib + "/4.jpg", "SHARED");
    for (const char* hash : {"GONE", "SHARED", "SIBLING"}) {
        add_face(hash, std::nullopt);
        run("INSERT INTO embeddings (file_hash, vector) VALUES (?, '[1]')", {hash});
    }
    const auto album = add_album("x");
    member_at(album, trip + "/1.jpg", "GONE");
    member_at(album, lib + "/trip_b/3.jpg", "SIBLING");

    // With false only rows are removed; the directory itself is still there afterwards.
    ASSERT_TRUE(Folder::remove_dir(conn(), trip, false).has_value());
    EXPECT_EQ(paths("images"), lib + "/4.jpg," + lib + "/trip_b/3.jpg");
    // Album members stay for the user's album; only indexed rows go.
    EXPECT_EQ(paths("virtual_files"), trip + "/1.jpg," + lib + "/trip_b/3.jpg");
    // SHARED stays because lib/4.jpg still has that content. GONE had no other image.
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM (SELECT file_hash FROM faces ORDER BY 1)"), "SHARED,SIBLING");
    EXPECT_EQ(text("SELECT group_concat(file_hash) FROM (SELECT file_hash FROM embeddings ORDER BY 1)"),
              "SHARED,SIBLING");
    EXPECT_TRUE(fs::exists(trip));

    // On disk only a tree without files goes.
    test::write_file(fs::path(trip) / "kept.txt", "x");
    ASSERT_TRUE(Folder::remove_dir(conn(), trip, true).has_value());
    // Finding a file in the tree is no error: the call succeeds and the file stays.
    EXPECT_TRUE(fs::exists(fs::path(trip) / "kept.txt"));
    // This tree holds nothing but another directory, so it is removed with its contents.
    ASSERT_TRUE(Folder::remove_dir(conn(), trip + "/empty", true).has_value());
    EXPECT_FALSE(fs::exists(trip + "/empty"));
    // A path that does not exist counts as removed already, while a path that names a regular file
    // fails below.
    ASSERT_TRUE(Folder::remove_dir(conn(), (root_ / "never-there").string(), true).has_value());

    auto file = Folder::remove_dir(conn(), trip + "/kept.txt", true);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), "file not found");
    EXPECT_EQ(paths("folders"), lib);
}

}  // namespace
}  // namespace tesvani::database::items::folders
