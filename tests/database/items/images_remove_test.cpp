/*
 * Covers taking photos out of the library: deleting rows, marking them as deleted, moving files to
 * the trash and cleaning up rows whose files are missing. Rows for faces, persons, albums and
 * members hang on a photo's hash or path, so each test checks what follows the photo out and what
 * stays because another copy still needs it. Changes to rows and files have an order: files may go
 * only after the database commit has succeeded. Several tests make a statement or the commit fail
 * to check that nothing is left half done.
 */
#include "database/items/images_remove.h"

#include "database/items/images.h"
#include "database/items/images_fixture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tesvani::database::items::images {
namespace {

namespace fs = std::filesystem;

class ItemsImagesRemove : public testing::Test {
protected:
    const Connection& conn() { return db_.connection(); }
    // The content is a placeholder. The hash in a row is whatever label the test passes, so two
    // files count as duplicates when their rows share a label, not because their bytes match.
    std::string file(const std::string& name, const std::string& content = "x") {
        const fs::path path = files_ / name;
        tesvani::test::write_file(path, content);
        return path.string();
    }

    tesvani::test::TempDatabase db_;
    tesvani::test::TempDir files_;
    test::LibraryRows rows_{db_.connection()};
};

TEST_F(ItemsImagesRemove, LastRowOfContentTakesDerivedRowsAndCrops) {
    const std::string photo = file("p.jpg");
    const std::string crop_a = file("a.webp");
    const std::string crop_b = file("b.webp");
    const std::string crop_c = file("c.webp");
    const auto id = rows_.image(photo, "H1");
    const auto person = rows_.person("p", 3, crop_a);
    rows_.face(crop_a, person, "H1");
    rows_.face(crop_b, person, "H1");
    // This face belongs to other content, so it has to survive. The person drops from 3 faces to
    // 1, and the cover moves from the deleted crop_a to crop_c, the one crop left.
    rows_.face(crop_c, person, "H2");
    const auto album = rows_.album("auto", true, photo, 1);
    rows_.member(album, photo, "H1");

    // The last argument is false, so the photo stays on disk while its row goes. The crops are
    // derived files and are removed regardless.
    ASSERT_TRUE(Image::delete_ids(conn(), {id}, false));
    EXPECT_EQ(rows_.count("images"), 0);
    EXPECT_EQ(rows_.count("virtual_files"), 0);
    EXPECT_EQ(rows_.count("faces"), 1);
    EXPECT_EQ(rows_.value("SELECT faces FROM persons WHERE id = ?", {person}), Value(1));
    EXPECT_EQ(rows_.value("SELECT face FROM persons WHERE id = ?", {person}), Value(crop_c));
    EXPECT_FALSE(fs::exists(crop_a));
    EXPECT_FALSE(fs::exists(crop_b));
    EXPECT_TRUE(fs::exists(crop_c));
    EXPECT_TRUE(fs::exists(photo));
    // The emptied automatic album goes once the members are gone.
    EXPECT_EQ(rows_.count("virtual_directories"), 0);
}

TEST_F(ItemsImagesRemove, DuplicateContentKeepsDerivedRowsAndMovesCover) {
    const std::string photo = file("p.jpg");
    const std::string copy = file("q.jpg");
    const std::string crop = file("a.webp");
    const auto id = rows_.image(photo, "H1");
    // A second row with the same hash keeps the content in the library, so its faces and person
    // must stay when the first row goes.
    rows_.image(copy, "H1");
    const auto person = rows_.person("p", 1, crop);
    rows_.face(crop, person, "H1");
    // The count 5 deliberately disagrees with the single member. The expected 4 is therefore 5 -
    // 1, a decrement, since a recount would give 1.
    const auto album = rows_.album("a", false, photo, 5);
    rows_.member(album, photo, "H1");

    // delete_one works inside the caller's transaction and leaves the commit to it. It returns
    // what the caller still has to deal with: the albums affected and the face crops that are no
    // longer needed.
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto removal = Image::delete_one(*tx, id, false);
    ASSERT_TRUE(removal);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(removal->album_ids, std::vector<std::int32_t>{album});
    // No crop may be listed, because the remaining copy still uses the face.
    EXPECT_TRUE(removal->face_crops.empty());
    EXPECT_EQ(rows_.count("faces"), 1);
    EXPECT_EQ(rows_.count("persons"), 1);
    EXPECT_EQ(rows_.count("virtual_files"), 1);
    // The album keeps the photo: its member follows the content to the copy.
    EXPECT_EQ(rows_.value("SELECT path FROM virtual_files"), Value(copy));
    EXPECT_EQ(rows_.value("SELECT cover FROM virtual_directories"), Value(copy));
    EXPECT_EQ(rows_.value("SELECT files FROM virtual_directories"), Value(4));
}

// The grouping's own person goes with its last faces; the user's stays, without faces.
TEST_F(ItemsImagesRemove, TwoFacesOfALonePersonDeleteThePerson) {
    const auto automatic_image = rows_.image(file("p.jpg"), "H1");
    const auto automatic = rows_.automatic_person(2);
    rows_.face(file("a.webp"), automatic, "H1");
    rows_.face(file("b.webp"), automatic, "H1");
    const auto named_image = rows_.image(file("q.jpg"), "H2");
    const auto named = rows_.person("p", 2);
    rows_.face(file("c.webp"), named, "H2");
    rows_.face(file("d.webp"), named, "H2");
    ASSERT_TRUE(Image::delete_ids(conn(), {automatic_image, named_image}, false));
    // group_concat joins the ids of all remaining persons, so equality with one id shows both that
    // the named person stayed and that the automatic one went.
    EXPECT_EQ(rows_.value("SELECT group_concat(id) FROM persons"), Value(std::to_string(named)));
    EXPECT_EQ(rows_.value("SELECT faces FROM persons"), Value(0));
    EXPECT_EQ(rows_.count("faces"), 0);
}

TEST_F(ItemsImagesRemove, EmptyListAndUnknownId) {
    // An empty list is an error with a message for the user, whereas an id that matches no row
    // succeeds and changes nothing.
    auto empty = Image::delete_ids(conn(), {}, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "请选择要删除的记录！");
    rows_.image(file("p.jpg"), "H1");
    EXPECT_TRUE(Image::delete_ids(conn(), {999}, false));
    EXPECT_EQ(rows_.count("images"), 1);
}

// A pool whose connections check foreign keys: a deferred one makes the commit itself fail.
TEST_F(ItemsImagesRemove, FailedCommitLeavesFilesAndRows) {
    const std::string photo = file("p.jpg", "photo bytes");
    const std::string crop = file("a.webp");
    const auto id = rows_.image(photo, "H1");
    rows_.face(crop, std::nullopt, "H1");
    // The guard row points at the image through a deferred foreign key. The delete statement
    // itself passes, and the violation only comes up at commit.
    ASSERT_TRUE(conn().execute_batch(
        "CREATE TABLE guard (image_id INTEGER REFERENCES images(id) DEFERRABLE INITIALLY "
        "DEFERRED);"));
    ASSERT_TRUE(conn().execute("INSERT INTO guard VALUES (?)", {id}));

    PoolOptions options;
    options.url = db_.url(true);
    options.max_connections = 1;
    options.min_connections = 1;
    // SQLite switches foreign key checks per connection, so the setting has to run whenever this
    // pool opens one. The fixture's own connection stays as it is for inspecting the rows.
    options.on_open = "PRAGMA foreign_keys = ON;";
    auto checked = Connection::open(options);
    ASSERT_TRUE(checked) << checked.error().describe();

    // Passing true also asks for the photo to be moved to the trash. Photo and crop must still be
    // in place after the failed commit, which holds only if files are touched after it.
    auto r = Image::delete_ids(*checked, {id}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(rows_.count("images"), 1);
    EXPECT_EQ(rows_.count("faces"), 1);
    EXPECT_EQ(tesvani::test::read_file(photo), "photo bytes");
    EXPECT_TRUE(fs::exists(crop));
    ASSERT_TRUE(checked->close());
}

// GLib reads XDG_DATA_HOME once per process: this case needs a fresh process, one where nothing
// asked GLib for it before.
TEST_F(ItemsImagesRemove, TrashMovesPhotoAfterCommit) {
    // Redirects the trash into the test's own folder, so the run does not fill the user's real
    // one.
    const tesvani::test::ScopedEnv data_home("XDG_DATA_HOME", (files_ / "share").string());
    const std::string photo = file("p.jpg");
    // Inserted as already marked deleted. delete_all_marked must take this row and its file and
    // leave k.jpg, which is not marked.
    const auto marked = rows_.image(photo, "H1", true);
    const std::string kept = file("k.jpg");
    rows_.image(kept, "H2");
    ASSERT_TRUE(Image::delete_all_marked(conn(), true));
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_TRUE(fs::exists(files_ / "share" / "Trash" / "files" / "p.jpg"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM images WHERE id = ?", {marked}), Value(0));
    EXPECT_EQ(rows_.count("images"), 1);
}

TEST_F(ItemsImagesRemove, RepeatedSoftDeleteKeepsPersonCounts) {
    const auto p1 = rows_.image("/l/1.jpg", "H1");
    const auto p2 = rows_.image("/l/2.jpg", "H2");
    const auto p3 = rows_.image("/l/3.jpg", "H3");
    const auto person = rows_.automatic_person(3, "/c/a");
    rows_.face("/c/a", person, "H1");
    rows_.face("/c/b", person, "H2");
    rows_.face("/c/c", person, "H3");
    // These read the database anew on each call. They need no WHERE clause because the test has a
    // single person.
    auto faces = [&] { return rows_.value("SELECT faces FROM persons"); };
    auto cover = [&] { return rows_.value("SELECT face FROM persons"); };
    auto person_deleted = [&] { return !rows_.value("SELECT deleted_at FROM persons").is_null(); };

    // Marking one photo lowers the count from 3 to 2. Its face was the cover, so the cover passes
    // on to the next face, "/c/b".
    ASSERT_TRUE(Image::disable_ids(conn(), {p1}));
    EXPECT_EQ(faces(), Value(2));
    EXPECT_EQ(cover(), Value("/c/b"));
    const Value first_mark = rows_.value("SELECT deleted_at FROM images WHERE id = ?", {p1});
    EXPECT_FALSE(first_mark.is_null());

    // The photo is already marked and is named twice as well. Counting it again would push the
    // person below 2, and marking it again could replace the time of the first deletion.
    ASSERT_TRUE(Image::disable_ids(conn(), {p1, p1}));
    EXPECT_EQ(faces(), Value(2));
    EXPECT_EQ(rows_.value("SELECT deleted_at FROM images WHERE id = ?", {p1}), first_mark);

    ASSERT_TRUE(Image::disable_ids(conn(), {p2}));
    EXPECT_EQ(faces(), Value(1));
    EXPECT_EQ(cover(), Value("/c/c"));
    EXPECT_FALSE(person_deleted());

    // With the last face marked, the person is marked deleted too. All rows stay in their tables,
    // as this is a soft delete.
    ASSERT_TRUE(Image::disable_ids(conn(), {p3}));
    EXPECT_TRUE(person_deleted());
    EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM faces WHERE deleted_at IS NULL"), Value(0));
    EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM images WHERE deleted_at IS NULL"), Value(0));
}

TEST_F(ItemsImagesRemove, FailedSoftDeleteRollsBackTheBatch) {
    const auto first = rows_.image("/l/1.jpg", "H1");
    const auto second = rows_.image("/l/2.jpg", "H2");
    rows_.face("/c/a", std::nullopt, "H1");
    // The trigger refuses only the second photo. Both photos and the first one's face must be
    // unmarked at the end, so one refusal has to undo the whole batch.
    ASSERT_TRUE(conn().execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE OF deleted_at ON images WHEN NEW.id = " +
        std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    auto r = Image::disable_ids(conn(), {first, second});
    ASSERT_FALSE(r);
    // message() is the text for the user, while root_cause() carries the trigger's own text from
    // SQLite.
    EXPECT_EQ(r.error().message(), "禁用图片数据失败");
    EXPECT_EQ(r.error().root_cause(), "refused");
    EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM images WHERE deleted_at IS NULL"), Value(2));
    EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM faces WHERE deleted_at IS NULL"), Value(1));
}

TEST_F(ItemsImagesRemove, MissingCleanUpKeepsRowsOfUnreachableFolders) {
    const fs::path library = files_ / "library";
    fs::create_directories(library / "sub");
    rows_.folder(library.string());
    const std::string present = (library / "a.jpg").string();
    tesvani::test::write_file(present, "x");
    fs::create_symlink(present, library / "link.jpg");
    // This link points at a file that is never created, so the link exists but its target does
    // not.
    fs::create_symlink(library / "gone.jpg", library / "dangling.jpg");

    struct Case {
        std::string path;
        bool deleted;
        bool kept;
    };
    // Existence is judged by following links: link.jpg stays and dangling.jpg goes. A directory
    // counts as present. A path beneath a regular file counts as missing rather than as an error,
    // and a missing file's row goes even if it was already marked deleted.
    const Case cases[] = {
        {present, false, true},
        {(library / "link.jpg").string(), false, true},
        {(library / "sub").string(), false, true},
        {(library / "dangling.jpg").string(), false, false},
        {(library / "gone.jpg").string(), false, false},
        {(library / "gone-dir" / "b.jpg").string(), false, false},
        {(library / "soft.jpg").string(), true, false},
        {(library / "a.jpg" / "under-a-file.jpg").string(), false, false},
        // A library folder that is not there (an unplugged disk) keeps all its rows.
        {"/media/unplugged/photos/c.jpg", false, true},
    };
    rows_.folder("/media/unplugged/photos");
    std::vector<std::int32_t> ids;
    int n = 0;
    // Each row gets its own hash, so no case is treated as a copy of another. ids[i] belongs to
    // cases[i], which the loop below relies on.
    for (const Case& c : cases) ids.push_back(rows_.image(c.path, "H" + std::to_string(n++), c.deleted));

    ASSERT_TRUE(Image::delete_missing(conn()));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM images WHERE id = ?", {ids[i]}),
                  Value(cases[i].kept ? 1 : 0));
    }
}

// A missing photo's row may go only if its library folder still shows at least one recorded photo.
// Otherwise the whole folder may just be unmounted, and deleting would lose all its rows.
TEST_F(ItemsImagesRemove, MissingCleanUpKeepsRowsUnderALeftBehindMountPoint) {
    struct Case {
        const char* name;
        std::vector<std::string> on_disk;  // files the folder holds now
        std::vector<std::string> rows;     // rows recorded under it
        std::size_t rows_left;
    };
    const Case cases[] = {
        // An unmounted drive's mount point: an existing, empty folder.
        {"empty", {}, {"a.jpg", "b.jpg"}, 2},
        // A mount point with something of its own in it, but none of the photos it held.
        {"leftovers", {".hidden-marker"}, {"a.jpg", "sub/b.jpg"}, 2},
        // A folder that still holds some of its photos is reachable: the gone one goes.
        {"reachable", {"a.jpg"}, {"a.jpg", "b.jpg"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = files_ / c.name;
        fs::create_directories(root);
        for (const auto& name : c.on_disk) tesvani::test::write_file(root / name, "x");
        rows_.folder(root.string());
        int n = 0;
        for (const auto& name : c.rows) rows_.image((root / name).string(), std::string(c.name) + std::to_string(n++));
    }
    // One call handles all three folders, so finding a photo in the reachable one must not make
    // the others count as reachable.
    ASSERT_TRUE(Image::delete_missing(conn()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slash before the wildcard limits the match to rows beneath this root.
        EXPECT_EQ(rows_.value("SELECT COUNT(*) FROM images WHERE path LIKE ?", {(files_ / c.name).string() + "/%"}),
                  Value(static_cast<int>(c.rows_left)));
    }
}

TEST_F(ItemsImagesRemove, ManyMissingRowsGoInOneTransaction) {
    rows_.folder(files_.path().string());
    for (int i = 0; i < 201; ++i) rows_.image((files_ / ("m" + std::to_string(i))).string(), "H");
    // The one file that exists makes the folder count as reachable. Without it, all 201 missing
    // rows would be kept, as in the tests above.
    const std::string present = file("here.jpg");
    // Shares the hash "H" with the missing rows, so those go even though their content is still
    // recorded here. Only this row remains.
    rows_.image(present, "H");
    ASSERT_TRUE(Image::delete_missing(conn()));
    EXPECT_EQ(rows_.count("images"), 1);
}

}  // namespace
}  // namespace tesvani::database::items::images
