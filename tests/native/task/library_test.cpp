/*
 * Checks file edits and edit planning against a temporary library database. The helpers insert
 * photos, albums and memberships straight through SQL, so each test states the rows it starts
 * from. One test runs a batch of edits through the store and then reads the tables back to see
 * that paths, albums and recorded failures match. Another asks the source for album and folder
 * plans and compares the target paths, and the last covers the parsing of stored date texts.
 */
#include "native/task/library.h"

#include "database/connection.h"

#include "support/temp_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesvani::native::task {
namespace {
namespace stdfs = std::filesystem;
using fs::FileEditTask;
using fs::Type;

constexpr const char* NOW = "2024-01-01T00:00:00Z";

// The location is stored as ' Oslo ' with spaces on both sides, so a plan that yields "Oslo" shows
// that the value is trimmed. Null keywords or date_time pass a default-constructed Value in place
// of text.
void add_image(database::Connection& db, const std::string& path, const std::string& hash,
               const char* keywords = nullptr, const char* date_time = nullptr) {
    const auto name = stdfs::path(path).filename().string();
    auto r = db.execute(
        "INSERT INTO images (name, path, folder, size, mime, file_hash, keywords, date_time, location, created_at) "
        "VALUES (?, ?, ?, 1, 'image/jpeg', ?, ?, ?, ' Oslo ', ?)",
        {name, path, stdfs::path(path).parent_path().string(), hash,
         keywords ? database::Value(keywords) : database::Value(), date_time ? database::Value(date_time) : database::Value(),
         NOW});
    // A failed ASSERT returns from this helper only; the calling test runs on, with the failure
    // recorded.
    ASSERT_TRUE(r) << r.error().describe();
}

// A parent of 0 puts the album at the top level. ASSERT_TRUE cannot be used here because it needs
// a void function, so a failed insert is recorded and the lookup still runs.
std::int64_t add_album(database::Connection& db, const std::string& name, int parent, int automatic) {
    auto r = db.execute("INSERT INTO virtual_directories (name, parent_id, auto, created_at) VALUES (?, ?, ?, ?)",
                        {name, parent, automatic, NOW});
    EXPECT_TRUE(r);
    // The highest id is the new row's as long as ids grow with each insert, which holds for these
    // fresh databases.
    auto id = db.query_value("SELECT max(id) FROM virtual_directories");
    return id && *id ? (*id)->integer().value_or(0) : 0;
}

void add_member(database::Connection& db, std::int64_t album, const std::string& path, const std::string& hash,
                const char* type = nullptr) {
    auto r = db.execute(
        "INSERT INTO virtual_files (parent_id, name, path, file_hash, type, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {album, stdfs::path(path).filename().string(), path, hash, type ? database::Value(type) : database::Value(), NOW});
    ASSERT_TRUE(r) << r.error().describe();
}

// Returns the first column of each row. A value without text becomes "NULL", so a query for a
// number has to turn it into text first, as count(*) || '' does.
std::vector<std::string> column(database::Connection& db, const char* sql) {
    std::vector<std::string> out;
    auto rows = db.query(sql);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.at(0).text() ? *row.at(0).text() : "NULL");
    return out;
}

TEST(NativeTaskLibrary, ExecutesAgainstTheLibrary) {
    test::TempDatabase library;
    auto& db = library.connection();
    test::TempDir t;
    const auto p = [&](const char* name) { return (t / name).string(); };
    // taken.jpg exists on disk but has no images row, so the rename onto it meets a file that the
    // library doesn't know.
    for (auto name : {"a.jpg", "b.jpg", "c.jpg", "taken.jpg"}) test::write_file(t / name, name);
    add_image(db, p("a.jpg"), "HA");
    add_image(db, p("b.jpg"), "HB");
    add_image(db, p("c.jpg"), "HC");
    const auto trip = add_album(db, "Trip", 0, 0);
    const auto other = add_album(db, "Other", 0, 0);
    const auto automatic = add_album(db, "Auto", 0, 1);
    add_member(db, trip, p("a.jpg"), "HA");
    add_member(db, trip, p("c.jpg"), "HC");
    add_member(db, other, p("c.jpg"), "HC");
    add_member(db, automatic, p("b.jpg"), "HB");

    LibraryStore store(db);
    // Overwrite is false for the first rename and taken.jpg exists, so a.jpg ends as taken_1.jpg.
    // The copy of c.jpg onto itself and the rename of a file that was never written are the two
    // expected failures; they must not stop or undo the other three tasks.
    auto outcome = execute_edit_tasks({{Type::Rename, p("a.jpg"), p("taken.jpg"), false},
                                       {Type::Remove, p("b.jpg"), "", std::nullopt},
                                       {Type::Copy, p("c.jpg"), p("sub/c2.jpg"), std::nullopt},
                                       {Type::Copy, p("c.jpg"), p("c.jpg"), std::nullopt},
                                       {Type::Rename, p("missing.jpg"), p("m.jpg"), true}},
                                      &store);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failed.size(), 2u);

    EXPECT_EQ(column(db, "SELECT path FROM images ORDER BY path"),
              (std::vector<std::string>{p("c.jpg"), p("sub/c2.jpg"), p("taken_1.jpg")}));
    EXPECT_EQ(column(db, "SELECT name FROM images WHERE path LIKE '%taken_1.jpg'"), std::vector<std::string>{"taken_1.jpg"});
    EXPECT_EQ(column(db, "SELECT file_hash FROM images WHERE path LIKE '%c2.jpg'"), std::vector<std::string>{"HC"});
    // One album membership follows the copy; the emptied automatic album is cleaned away.
    EXPECT_EQ(column(db, "SELECT count(*) || '' FROM virtual_files WHERE path LIKE '%c2.jpg'"), std::vector<std::string>{"1"});
    // Trip is the first album in a fresh database, hence id 1. c.jpg is in both Trip and Other,
    // but its copy joins Trip alone.
    EXPECT_EQ(column(db, "SELECT path FROM virtual_files WHERE parent_id = 1 ORDER BY path"),
              (std::vector<std::string>{p("c.jpg"), p("sub/c2.jpg"), p("taken_1.jpg")}));
    EXPECT_EQ(column(db, "SELECT name FROM virtual_directories ORDER BY id"), (std::vector<std::string>{"Trip", "Other"}));

    // The three tasks that succeeded leave no row here; the two failures are kept in batch order.
    // The expected JSON is joined from plain strings, so it matches only while the temporary path
    // holds no character that JSON escapes.
    const auto rows = db.query("SELECT type, content, extra, status FROM tasks ORDER BY id").value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0].at(0).text(), "copy");
    // Stored as the task writes itself, keys in their order.
    EXPECT_EQ(*rows[0].at(1).text(), R"({"type":"copy","from":")" + p("c.jpg") + R"(","to":")" + p("c.jpg") +
                                         R"(","overwrite":null})");
    // For a failed task, extra holds the source path.
    EXPECT_EQ(*rows[1].at(2).text(), p("missing.jpg"));
    EXPECT_EQ(rows[1].at(3).integer(), 0);
}

TEST(NativeTaskLibrary, PlansFromTheLibrary) {
    test::TempDatabase library;
    auto& db = library.connection();
    test::TempDir t;
    // The underscore matters: in an SQL LIKE pattern it matches any character, so an unescaped
    // prefix search for my_photos would also find c.jpg under myXphotos.
    const auto root = (t / "my_photos").string();
    stdfs::create_directories(root);
    // The keywords hold a blank entry and a trailing separator; only "sea" and "beach" may come
    // out as tags.
    add_image(db, root + "/a.jpg", "HA", "sea; ;beach;", "2024-03-05T07:08:09.045+01:00");
    add_image(db, root + "/sub/b.jpg", "HB");
    add_image(db, (t / "myXphotos" / "c.jpg").string(), "HC");
    const auto album = add_album(db, " Trip ", 0, 0);
    const auto nested = add_album(db, "Nested", album, 0);
    const auto automatic = add_album(db, "Auto", 0, 1);
    const auto tagged = add_album(db, "Typed", 0, 0);
    add_member(db, album, root + "/a.jpg", "HA");
    add_member(db, nested, root + "/sub/b.jpg", "HB");
    add_member(db, automatic, root + "/a.jpg", "HA");
    add_member(db, tagged, root + "/a.jpg", "HA", "person");
    // The face row below refers to person 1, which is the id Ann gets as the first person in the
    // table.
    ASSERT_TRUE(db.execute("INSERT INTO persons (name, created_at) VALUES ('Ann', ?)", {NOW}));
    ASSERT_TRUE(db.execute("INSERT INTO faces (path, person_id, features, b_box, file_hash, rgba_hash, face_hash, "
                           "created_at) VALUES (?, 1, x'00', '[]', 'HA', 'r', 'f', ?)",
                           {root + "/a.jpg", NOW}));

    LibrarySource source(db);
    // One photo with two tags gives two tasks, one for each value of {tag}. The .045 fraction must
    // keep its leading zero as 045, " Trip " loses its spaces, and b.jpg stays out because it
    // belongs to the nested album.
    auto planned = album_edit({static_cast<std::int32_t>(album), "/out",
                               "{album}/{person}/{tag}/{location}/{year}-{millisecond}/{filename}", "copy", {}, {}},
                              source);
    ASSERT_TRUE(planned) << planned.error().describe();
    std::vector<std::string> targets;
    for (const auto& task : *planned) targets.push_back(task.to);
    EXPECT_EQ(targets, (std::vector<std::string>{"/out/Trip/Ann/sea/Oslo/2024-045/a.jpg",
                                                 "/out/Trip/Ann/beach/Oslo/2024-045/a.jpg"}));

    // b.jpg is found in the subfolder, but its one album is nested, so {album} is empty and its
    // path segment disappears: /out/b.jpg, not /out//b.jpg.
    auto folder = folder_edit({root, "/out", "{album}/{filename}", "copy", true, {}, {}}, source);
    ASSERT_TRUE(folder);
    targets.clear();
    for (const auto& task : *folder) targets.push_back(task.to);
    // Only the top-level, hand-made album holding a plain member gives its name.
    EXPECT_EQ(targets, (std::vector<std::string>{"/out/Trip/a.jpg", "/out/b.jpg"}));

    auto missing = album_edit({999, std::nullopt, "x", "copy", {}, {}}, source);
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error().message(), "album not found");
}

TEST(NativeTaskLibrary, ReadsStoredDateTimes) {
    // The hour stays 7 as written and isn't shifted by the +01:00 offset, which would give 6. The
    // fraction .5 is scaled to nanoseconds, so it reads as 500,000,000 and not as 5.
    const auto dt = read_date_time("2024-03-05 07:08:09.5+01:00");
    ASSERT_TRUE(dt);
    EXPECT_EQ(dt->hour, 7u);
    EXPECT_EQ(dt->nanosecond, 500'000'000u);
    // A date with colons between its parts is refused, as is an empty text below.
    EXPECT_FALSE(read_date_time("2024:03:05 07:08:09"));
    EXPECT_FALSE(read_date_time(""));
}

}  // namespace
}  // namespace tesvani::native::task
