/*
 * Exercises the folder routes with requests to a test server and compares the replies, the
 * database rows and, where it matters, what the folder watcher reports. The fixture inserts rows
 * directly with SQL to set up a state, the routes change it, and further queries or routes read it
 * back. Folders that must exist on disk are made below one temporary root, while a separate
 * control folder proves that the watcher has caught up. The watcher is shared by the whole
 * process, so a test that asks whether a folder is watched starts it first, and the teardown stops
 * it before the fixture goes.
 */
#include "server/route/folders.h"

#include "database/database.h"
#include "database/items/virtual_files.h"
#include "server/route/api_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/watch_batches.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tesvani::server::route::folders {
namespace {

namespace fs = std::filesystem;
using image_task::watch::WatchTarget;
using json = nlohmann::json;

// The base class gets the route prefix, so the tests pass only what follows it: an empty string
// for the list, "/7" for one folder, "?type=x" for a filter.
class FoldersApi : public test::ApiServer {
protected:
    FoldersApi() : ApiServer("/api/folders") {}

    // Inserts a folder row past the POST route, so the path is not checked, need not exist on disk
    // and is not announced to the watcher. The returned id is the highest in the table, which is
    // the new row's as long as nothing else inserts at the same time.
    std::int32_t folder(const std::string& name, const std::string& path, const char* created,
                        std::optional<std::string> type = std::nullopt, bool deleted = false) {
        sql("INSERT INTO folders (name, type, path, created_at, deleted_at) VALUES (?, ?, ?, ?, ?)",
            {name, type, path, std::string(created),
             deleted ? database::Value("2024-05-01T00:00:00Z") : database::Value()});
        return static_cast<std::int32_t>(number("SELECT MAX(id) FROM folders"));
    }

    // The watcher outlives a single test and reports into a sink taken from batches_, a member of
    // this fixture. It has to stop before the server and the fixture are taken down.
    void TearDown() override {
        image_task::watch::stop();
        ApiServer::TearDown();
    }

    // Starts the process-wide watcher as the program does: on the live library folders stored
    // now, and on a control folder of its own.
    void start_watching() {
        // The variable is set only while this function runs, which covers the start of the
        // watcher.
        tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
        // A gtest ASSERT returns from the function it stands in, so this helper must return void,
        // and a failure here ends the helper, not the calling test.
        ASSERT_TRUE(image_task::watch::run(batches_.sink()));
        // The control folder lies outside root_ and has no row in the folders table, so removing
        // library folders in a test does not touch it. It is followed only because of this
        // message.
        WatchTarget{control_.path().string(), WatchTarget::Kind::Add}.update();
        // The watches are set after the start returns, so changes repeat until one is seen.
        const auto deadline = std::chrono::steady_clock::now() + tesvani::test::PATIENCE;
        // Each round writes a new name, start0.jpg, start1.jpg and so on, because a change made
        // before the watch is set would go unseen. The loop ends with the first batch that names
        // the control folder, or fails at the deadline.
        for (int i = 0; !batches_.named().contains(control_.path().string()); ++i) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            tesvani::test::write_file(control_ / fmt::format("start{}.jpg", i), "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Whether the watcher follows `folder` now: every earlier message is applied first, then a
    // fresh image in it is reported at the latest with one in the control folder.
    bool watched(const std::string& folder) {
        EXPECT_TRUE(tesvani::test::sync(batches_, control_.path()));
        // Counted after the first sync, so that reports about the same folder from earlier probes
        // are left out of the answer.
        const auto from = batches_.count();
        // The counter runs on through the test, so a second probe of the same folder creates a new
        // file instead of rewriting an old one. The files stay behind, and the folder must exist
        // on disk.
        tesvani::test::write_file(fs::path(folder) / fmt::format("probe{}.jpg", ++probes_), "x");
        // Waiting for the control folder is what makes a false answer possible without a fixed
        // delay: once its change has arrived, a report about the probed folder would have arrived
        // too.
        EXPECT_TRUE(tesvani::test::sync(batches_, control_.path()));
        return batches_.named(from).contains(folder);
    }

    // Creates missing parents as well and accepts a directory that already exists, so nested
    // folders can be asked for in either order.
    std::string dir(const std::string& relative) {
        const auto path = root_ / relative;
        fs::create_directories(path);
        return path.string();
    }
    // Parsing is told not to throw: a body that is not JSON becomes a discarded value, which is no
    // object, and is returned as plain text. An object without a message gives an empty string.
    std::string message(const test::HttpReply& reply) {
        auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("message", "") : reply.body;
    }
    // Folds success and refusal into one string so that a table of cases can compare both: status
    // 200 gives the compact JSON, such as {"id":1}, and other statuses give the error message.
    std::string post_folder(const std::string& path) {
        auto reply = call("POST", "", json({{"name", "f"}, {"path", path}}).dump());
        return reply.status == 200 ? json::parse(reply.body).dump() : message(reply);
    }

    // A removal rebuilds the vector store, which lives in the work folder.
    tesvani::test::TempDir work_;
    // Must stay below work_: members are built in the order of declaration and this initializer
    // reads its path. Destruction runs the other way, so the variable goes before the directory
    // does.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::TempDir root_;
    tesvani::test::TempDir control_;
    // Filled by the watcher through the sink given to it at the start; the tests read it by batch
    // count and by folder name.
    tesvani::test::Batches batches_;
    int probes_ = 0;

    // Keeps the order of the reply, so comparing the result checks the sorting as well as the
    // filter.
    std::vector<std::string> names(std::string_view query) {
        std::vector<std::string> out;
        for (const auto& row : call_json("GET", query)) out.push_back(row.at("name"));
        return out;
    }
};

// Five rows cover the filters: two live ones without a type, one soft-deleted, one with a type and
// one whose type is the empty string. Ids and creation times rise together, so the newest row is
// also the one with the highest id.
TEST_F(FoldersApi, ListFilterCountAndOne) {
    const auto a = folder("a", "/photos/a", "2024-01-01T00:00:00Z");
    folder("abc", "/photos/abc", "2024-01-02T00:00:00Z");
    folder("gone", "/photos/gone", "2024-01-03T00:00:00Z", std::nullopt, true);
    folder("typed", "/m/2021", "2024-01-04T00:00:00Z", "mobile");
    folder("blank", "/e/x", "2024-01-05T00:00:00Z", "");

    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    // Without a type filter only folders that have no type are listed, so "typed" and "blank" are
    // absent from the first case, while "?type=" finds the empty string and not the missing type.
    // "%25" decodes to a percent sign, which no stored path contains, yet it matches as a
    // wildcard. Pages count from zero: with a limit of 1, page 2 skips "gone" and "abc" and
    // returns "a".
    const Case cases[] = {
        {"", {"gone", "abc", "a"}},
        {"?deleted=false", {"abc", "a"}},
        {"?deleted=true", {"gone"}},
        {"?type=mobile", {"typed"}},
        {"?type=", {"blank"}},
        {"?search=abc&path=zzz", {"abc"}},
        {"?path=%25", {"gone", "abc", "a"}},
        {"?order_by=asc:path&limit=2", {"a", "abc"}},
        {"?limit=1&page=2", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.query), c.names) << c.query;
    // The count follows the same default as the list: three of the five rows have no type, and one
    // of those is soft-deleted.
    EXPECT_EQ(call_json("GET", "/count"), 3);
    EXPECT_EQ(call_json("GET", "/count?deleted=false"), 2);

    // The ordered variant keeps the keys as they were sent; the plain json type would sort them
    // and hide a change of field order.
    auto row = nlohmann::ordered_json::parse(call("GET", fmt::format("/{}", a)).body);
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "path", "images", "created_at", "updated_at",
                                              "deleted_at"}));
    // An id that is not stored gives status 500 with the lookup error, while an id or flag that
    // cannot be parsed gives 400.
    auto missing = call("GET", "/7777");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(json::parse(missing.body)["message"], "RecordNotFound Error: folders - 7777资源不存在!");
    EXPECT_EQ(call("GET", "/x").status, 400);
    EXPECT_EQ(call("GET", "/count?deleted=maybe").status, 400);
}

TEST_F(FoldersApi, UpdateDisableAndRestore) {
    const auto id = folder("a", "/photos/a", "2024-01-01T00:00:00Z", "x");
    // Gives the row an image count that the first PUT leaves out of its body, to show that absent
    // fields keep their stored values.
    sql("UPDATE folders SET images = 4 WHERE id = ?", {id});
    // The stored text changes only: the path is neither checked nor followed.
    EXPECT_EQ(call_json("PUT", fmt::format("/{}", id), R"({"name":"A","path":"/anything"})"),
              json({{"message", "ok"}}));
    auto row = call_json("GET", fmt::format("/{}", id));
    EXPECT_EQ(row["path"], "/anything");
    EXPECT_EQ(row["type"], "x");
    EXPECT_EQ(row["images"], 4);
    EXPECT_FALSE(row["updated_at"].is_null());
    // An array is accepted as the body too, its values taken by position as name, path, type and
    // images. The null leaves the type alone: the count for type x further down still finds this
    // row.
    EXPECT_EQ(call_json("PUT", fmt::format("/{}", id), R"(["B","/b",null,7])"), json({{"message", "ok"}}));
    EXPECT_EQ(call_json("GET", fmt::format("/{}", id))["images"], 7);
    auto unknown = call("PUT", "/999", R"({"name":"A","path":"/a"})");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(json::parse(unknown.body)["message"], "None of the records are updated");
    EXPECT_EQ(call("PUT", fmt::format("/{}", id), R"({"name":"A"})").status, 422);
    // Written as raw text because a json object cannot hold the same key twice. Either client
    // error status is accepted.
    const auto twice = call("PUT", fmt::format("/{}", id), R"({"name":"A","path":"/a","name":"B"})").status;
    EXPECT_TRUE(twice == 400 || twice == 422) << twice;
    EXPECT_EQ(call_json("GET", fmt::format("/{}", id))["name"], "B");

    // PATCH soft-deletes the folder, and the HEAD request below restores it, which the two counts
    // around it show by going from 1 to 0.
    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", id)), json({{"message", "ok"}}));
    EXPECT_EQ(call_json("GET", "/count?deleted=true&type=x"), 1);
    auto head = call("HEAD", fmt::format("/{}", id));
    EXPECT_EQ(head.status, 200);
    // The length is that of the body a GET-like reply would carry, {"message":"ok"}, which is 16
    // bytes; the body itself is left out.
    EXPECT_EQ(head.header("content-length").value_or(""), "16");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(call_json("GET", "/count?deleted=true&type=x"), 0);
    // Unlike PUT, disabling an id that is not stored succeeds.
    EXPECT_EQ(call("PATCH", "/999").status, 200);
}

TEST_F(FoldersApi, CreateChecksTheFolderThenWatchesIt) {
    // No folder is stored yet, so the watches found at the end can only come from the POST
    // requests.
    start_watching();
    const auto lib = dir("t/lib");
    tesvani::test::write_file(root_ / "t/file.jpg", "x");
    // The link itself exists but its target does not. The check follows links, so the expected
    // reply is the one for a missing path.
    fs::create_symlink(root_ / "nowhere", root_ / "t/dangling");
    fs::create_directory_symlink(dir("elsewhere"), root_ / "t/link");
    struct Case {
        std::string path;
        std::string reply;
    };
    // The order matters, since the ids depend on the rows stored before. Posting lib again, with
    // or without a slash, answers id 0 and adds no row. The parent t is refused because it
    // contains lib, but t/libx is accepted: it shares the leading text of t/lib without lying
    // below it. Its id is 2, so the repeats and refusals used up no number.
    const Case cases[] = {
        {(root_ / "t/missing").string(), "path not exists"},
        {(root_ / "t/file.jpg").string(), "path is not dir"},
        {(root_ / "t/dangling").string(), "path not exists"},
        {lib, R"({"id":1})"},
        {lib, R"({"id":0})"},
        {lib + "/", R"({"id":0})"},
        {(root_ / "t").string(), "path contains library folder " + lib},
        {dir("t/libx"), R"({"id":2})"},
        {(root_ / "t/link").string(), R"({"id":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post_folder(c.path), c.reply) << c.path;
    EXPECT_EQ(number("SELECT COUNT(*) FROM folders"), 3);
    // A link to a directory is stored under its own path, not under that of its target.
    EXPECT_EQ(call_json("GET", "/3")["path"], (root_ / "t/link").string());
    // The stored folders are watched; the refused one above them is not.
    for (const auto& path : {lib, (root_ / "t/libx").string(), (root_ / "t/link").string()}) {
        EXPECT_TRUE(watched(path)) << path;
    }
    EXPECT_FALSE(watched((root_ / "t").string()));
    EXPECT_EQ(call("POST", "", R"({"path":"/x"})").status, 422);
}

TEST_F(FoldersApi, RemovalsTakeTheFolderContentAndStopWatching) {
    const auto a_path = dir("t/a");
    // This path begins with the text of the first folder's path, so a removal that compared bare
    // prefixes would take its images too.
    const auto ab_path = dir("t/a_b");
    const auto gone_path = dir("t/gone");
    const auto a = folder("a", a_path, "2024-01-01T00:00:00Z");
    folder("a_b", ab_path, "2024-01-02T00:00:00Z");
    const auto gone = folder("gone", gone_path, "2024-01-03T00:00:00Z", std::nullopt, true);
    // The content SHARED is in both folders and OWN only in the first. Removing the first folder
    // must therefore drop the embedding and face of OWN and keep those of SHARED, which a
    // remaining image still uses.
    image(a_path + "/1.jpg", "SHARED");
    image(a_path + "/2.jpg", "OWN");
    image(ab_path + "/1.jpg", "SHARED");
    for (const char* hash : {"SHARED", "OWN"}) {
        sql("INSERT INTO embeddings (file_hash, vector) VALUES (?, '[1]')", {hash});
        sql("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, created_at) "
            "VALUES ('/c/f.webp', '[1]', '{}', ?, ?, '', '2024-01-01T00:00:00Z')",
            {hash, std::string("face-") + hash});
    }
    const auto kept = album("mine");
    member(kept, ab_path + "/1.jpg", "SHARED");
    member(kept, a_path + "/2.jpg", "OWN");
    start_watching();
    // The start follows only live folders, so the soft-deleted one is added by hand.
    WatchTarget{gone_path, WatchTarget::Kind::Add}.update();
    // Without this check, the later expectation that the purge ends the watch could hold for a
    // folder that was never watched.
    ASSERT_TRUE(watched(gone_path));

    EXPECT_EQ(call_json("DELETE", fmt::format("/{}", a)), json({{"message", "ok"}}));
    EXPECT_FALSE(watched(a_path));
    EXPECT_TRUE(watched(ab_path));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE path = ?", {ab_path + "/1.jpg"}), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 1);
    for (const char* table : {"embeddings", "faces"}) {
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM {} WHERE file_hash = 'SHARED'", table)), 1) << table;
        EXPECT_EQ(number(fmt::format("SELECT COUNT(*) FROM {} WHERE file_hash = 'OWN'", table)), 0) << table;
    }
    // The user's album keeps both members; the one whose photo left waits for it by content.
    EXPECT_EQ(members(kept), 2);
    auto unknown = call("DELETE", "/999");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(message(unknown), "Folder not found");

    // The purge takes the soft-deleted folders, even one without images.
    EXPECT_EQ(call_json("DELETE", ""), json({{"message", "ok"}}));
    EXPECT_FALSE(watched(gone_path));
    EXPECT_EQ(call("GET", fmt::format("/{}", gone)).status, 500);

    // The last folder takes its images; the user's album stays.
    EXPECT_EQ(call_json("DELETE", fmt::format("/{}", number("SELECT id FROM folders"))), json({{"message", "ok"}}));
    EXPECT_FALSE(watched(ab_path));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM embeddings"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories"), 1);
}

// Removing the last folder and adding it back at a new path: what the user made is as it was.
TEST_F(FoldersApi, TheLastFolderRemovedAndAddedBackFindsAlbumsAndPersons) {
    const auto lib = dir("photos");
    tesvani::test::write_file(lib + "/a.jpg", "a");
    tesvani::test::write_file(lib + "/b.jpg", "b");
    ASSERT_EQ(post_folder(lib), R"({"id":1})");
    // Image rows are written by hand here, as no index pass runs in the test; the hash stands for
    // the content and stays the same when the path changes.
    image(lib + "/a.jpg", "HA");
    image(lib + "/b.jpg", "HB");
    const auto trip = album("Trip");
    member(trip, lib + "/a.jpg", "HA");
    member(trip, lib + "/b.jpg", "HB");
    sql("UPDATE virtual_directories SET files = 2, cover = ? WHERE id = ?", {lib + "/a.jpg", trip});
    // An album marked automatic, in contrast to Trip. It is expected to vanish with the photos,
    // whereas the user's own album stays.
    const auto places = album("Paris", 0, std::string("geo"));
    sql("UPDATE virtual_directories SET auto = 1 WHERE id = ?", {places});
    member(places, lib + "/a.jpg", "HA", std::string("geo"));
    // Adds a person with one face on the given content. A missing flag is stored as null, and the
    // face hash is built from the new id, so two persons on the same photo get different faces.
    const auto person = [&](const char* name, std::optional<bool> automatic, const char* hash) {
        sql("INSERT INTO persons (name, auto, faces, created_at) VALUES (?, ?, 1, '2024-01-01T00:00:00Z')",
            {std::string(name), automatic ? database::Value(*automatic ? 1 : 0) : database::Value()});
        const auto id = number("SELECT MAX(id) FROM persons");
        sql("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES ('/c/f.webp', '[1]', '{}', ?, ?, '', ?, '2024-01-01T00:00:00Z')",
            {std::string(hash), fmt::format("face-{}", id), id});
    };
    person("Ann", std::nullopt, "HA");
    person("Bob", true, "HB");  // grouped automatically, then named by the user
    person("", true, "HB");     // grouped automatically, never named
    // Rows that have nothing to do with folders; they would disappear if removing the last folder
    // reset the whole database.
    sql("INSERT INTO tasks (type, content, created_at) VALUES ('copy', '{}', '2024-01-01T00:00:00Z')");
    sql("INSERT INTO kv (key, value, created_at) VALUES ('tags', '[\"x\"]', '2024-01-01T00:00:00Z')");
    // Kept so that images added after the removal can be shown to get higher ids, that is, that
    // the numbering did not start again.
    const auto last_image = number("SELECT MAX(id) FROM images");

    // The library is the process's own, as in the program, so that a reset of it would show.
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init().has_value());
    EXPECT_EQ(call_json("DELETE", "/1"), json({{"message", "ok"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 0);
    // The faces of the user's persons wait for their photos, like the members of the user's albums.
    EXPECT_EQ(number("SELECT COUNT(*) FROM faces"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM faces WHERE person_id IN (SELECT id FROM persons WHERE name <> '')"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {places}), 0) << "automatic";
    // The album's file count falls to 0 while its two member rows remain, which is what lets it
    // fill again later.
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ? AND name = 'Trip'", {trip}), 0);
    EXPECT_EQ(members(trip), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM persons WHERE name IN ('Ann', 'Bob')"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM persons"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM kv WHERE key = 'tags'"), 1);

    // The folder comes back at a new path; the index pass finds the same content there.
    const auto moved = (root_ / "moved").string();
    fs::rename(lib, moved);
    ASSERT_EQ(post_folder(moved + "/"), R"({"id":2})") << "the folder counter goes on";
    image(moved + "/a.jpg", "HA");
    image(moved + "/b.jpg", "HB");
    // The lowest new id is compared, so both new images must lie above the old ones.
    EXPECT_GT(number("SELECT MIN(id) FROM images"), last_image) << "the image counter goes on";
    // Links the waiting members to the new images by their content: HA and HB are now found under
    // the moved path, and the album's count returns to 2.
    ASSERT_TRUE(database::items::virtual_files::VirtualFile::reattach(db_.connection()));
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {trip}), 2);
    // This route lies outside the folder prefix that call adds, so the request is made with the
    // full path.
    auto listed = test::request(server_->port(), "GET", fmt::format("/api/images/items/dir/{}", trip), {}, {});
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> paths;
    for (const auto& row : json::parse(listed.body)) paths.push_back(row.at("path"));
    // The order of the listing is not what is tested here.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{moved + "/a.jpg", moved + "/b.jpg"}));
    EXPECT_EQ(call_json("GET", "/2")["path"], moved) << "stored in its one spelling";
    // The process-wide database opened above is closed while the variable naming it is still set,
    // so nothing of it is left for the next test.
    ASSERT_TRUE(database::database_close().has_value());
}

// A removal by path takes only a library folder or a folder below one, and refuses before any
// row is touched.
TEST_F(FoldersApi, RemovalByPathRefusesPathsOutsideTheLibrary) {
    const auto lib = dir("lib");
    const auto sub = dir("lib/sub");
    folder("lib", lib, "2024-01-01T00:00:00Z");
    image(lib + "/1.jpg", "A");
    image(sub + "/2.jpg", "B");
    image("/elsewhere/3.jpg", "C");
    const auto kept = album("mine");
    member(kept, lib + "/1.jpg", "A");
    // Covers the empty path, several spellings of the root, a relative path, one that climbs out
    // of the library with "..", a sibling, a name that merely starts with the library's, and a
    // folder that has an image row but belongs to no library.
    const std::string refused[] = {"",  "/", "//", "/.", "relative/lib", lib + "/../..",
                                   (root_ / "other").string(), lib + "x", "/elsewhere"};
    for (const auto& path : refused) {
        auto reply = call("DELETE", "/operation?path=" + path);
        EXPECT_EQ(reply.status, 400) << path << ": " << reply.body;
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM folders"), 1);
    EXPECT_EQ(members(kept), 1);

    // Below a library folder, in any spelling: only that folder's rows go.
    EXPECT_EQ(call_json("DELETE", "/operation?path=" + lib + "/./sub//"), json({{"message", "ok"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM folders"), 1);
}

// Every spelling of a folder path names the same folder: the rows follow a rename, the folder
// row is found and the watcher follows the new path, not the old one.
TEST_F(FoldersApi, FolderPathsAreMatchedInEverySpelling) {
    start_watching();
    // The braces take the folder path. The fourth spelling leaves the folder and comes back in,
    // which works because the folder is named trip.
    const char* spellings[] = {"{}/", "{}//", "{}/.", "{}/../trip", "{}/./"};
    int n = 0;
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        // Each round has a parent of its own, so the name holiday is free when the rename comes.
        const auto trip = dir(fmt::format("l{}/trip", n));
        const auto id = folder("trip", trip, "2024-01-01T00:00:00Z");
        // The watcher started before this row was written, so the folder must be announced to it.
        WatchTarget{trip, WatchTarget::Kind::Add}.update();
        image(trip + "/1.jpg", fmt::format("H{}", n));
        // The pattern is known only at run time, and fmt needs that stated because it checks
        // format strings while compiling.
        const auto asked = fmt::format(fmt::runtime(spelling), trip);
        EXPECT_EQ(call_json("POST", "/rename", json({{"file", asked}, {"target_name", "holiday"}}).dump()),
                  json({{"message", "ok"}}));
        const auto renamed = (root_ / fmt::format("l{}/holiday", n)).string();
        EXPECT_TRUE(fs::is_directory(renamed));
        EXPECT_EQ(call_json("GET", fmt::format("/{}", id))["path"], renamed);
        EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE path = ?", {renamed + "/1.jpg"}), 1);
        // Marks where the batches after the rename begin, so the last check does not see reports
        // made under the old path before it.
        const auto from = batches_.count();
        EXPECT_TRUE(watched(renamed));
        EXPECT_FALSE(batches_.named(from).contains(trip));
        ++n;
    }
    EXPECT_EQ(call("POST", "/rename", json({{"file", "relative"}, {"target_name", "x"}}).dump()).status, 400);
}

TEST_F(FoldersApi, RenameAndRemovalByPathTellTheWatcher) {
    const auto trip = dir("lib/trip");
    const auto other = dir("lib/other");
    folder("trip", trip, "2024-01-01T00:00:00Z");
    folder("other", other, "2024-01-02T00:00:00Z");
    image(trip + "/1.jpg", "A");
    // Both folder rows are stored before the start, so they are followed without a message of
    // their own.
    start_watching();

    // The requested name is made fit for a single directory: the slash becomes a dash and the
    // final dot is dropped, so "holi/day." ends as "holi-day" and adds no level to the path.
    EXPECT_EQ(call_json("POST", "/rename", json({{"file", trip}, {"target_name", "holi/day."}}).dump()),
              json({{"message", "ok"}}));
    const auto renamed = (root_ / "lib/holi-day").string();
    EXPECT_TRUE(fs::is_directory(renamed));
    EXPECT_TRUE(watched(renamed));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE path = ?", {renamed + "/1.jpg"}), 1);
    // The old path no longer exists after the rename, so asking for it again fails.
    EXPECT_EQ(message(call("POST", "/rename", json({{"file", trip}, {"target_name", "x"}}).dump())), "file not found");
    auto missing = call("POST", "/rename", json({{"file", renamed}}).dump());
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("missing field `target_name`"), std::string::npos) << missing.body;

    // The probe files went with the folder's own removal from the disk.
    for (const auto& entry : fs::directory_iterator(renamed)) fs::remove(entry.path());
    EXPECT_EQ(call_json("DELETE", fmt::format("/operation?path={}&with_local=true", renamed)),
              json({{"message", "ok"}}));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM folders"), 1);
    EXPECT_EQ(call("DELETE", "/operation").status, 400);
    EXPECT_EQ(call("DELETE", fmt::format("/operation?path={}&with_local=maybe", renamed)).status, 400);
    // A path that exists but is a regular file is answered like a missing one.
    tesvani::test::write_file(root_ / "lib/other/f.txt", "x");
    EXPECT_EQ(message(call("DELETE", fmt::format("/operation?path={}", (root_ / "lib/other/f.txt").string()))),
              "file not found");
    EXPECT_TRUE(watched(other));

    // Kept on disk, the last folder is no longer followed.
    EXPECT_EQ(call_json("DELETE", fmt::format("/operation?path={}", other)), json({{"message", "ok"}}));
    EXPECT_TRUE(fs::is_directory(other));
    EXPECT_FALSE(watched(other));
    EXPECT_EQ(number("SELECT COUNT(*) FROM folders"), 0);
}

}  // namespace
}  // namespace tesvani::server::route::folders
