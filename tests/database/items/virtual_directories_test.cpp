/*
 * Tests albums against a real database: how their stored counts and cover are worked out from
 * members and photos, which albums the cleaning removes, how parent links are checked and walked,
 * how query text becomes a filter, and how records become rows. The counting tests share a
 * pattern: raw SQL sets up photos, members and sometimes wrong stored values, then a count runs
 * and the album row is read back. A count works from the current images table, so the photos have
 * to be in place before it is called.
 */
#include "database/items/virtual_directories.h"

#include "database/database.h"
#include "database/items/library_fixture.h"
#include "database/items/virtual_directories/query.h"

#include <algorithm>

namespace tesvani::database::items::virtual_directories {
namespace {

using ItemsVirtualDirectories = test::LibraryFixture;

// An album counts what its page lists: the photos out of the trash at its members' paths, or,
// for the kinds listed by content, every photo holding a member's content.
TEST_F(ItemsVirtualDirectories, UpdateFilesCountsTheListedImagesAndKeepsACover) {
    // H1 lies at three paths, one of them in the trash, and H3 is found in the trash alone. This
    // is what makes counting by path and counting by content give different numbers below.
    add_image("/p/1.jpg", "H1");
    add_image("/q/1.jpg", "H1");
    add_image("/r/1.jpg", "H1", true);  // in the trash
    add_image("/p/2.jpg", "H2");
    add_image("/p/3.jpg", "H3", true);  // in the trash
    struct Case {
        const char* name;
        std::optional<std::string> type;
        std::int64_t files;
        std::int64_t images;
    };
    // The members are /p/1.jpg (twice), /p/2.jpg and /p/3.jpg. By path that leaves the two live
    // photos /p/1.jpg and /p/2.jpg, with hashes H1 and H2: files 2, images 2. By content /q/1.jpg
    // joins them through H1, so files is 3, while images still counts the two distinct hashes.
    const Case cases[] = {
        {"the user's album", std::nullopt, 2, 2},
        {"a place", "geo", 2, 2},
        {"a similar-image group", "group", 3, 2},
        {"a smart-album label", "zeroshot", 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto album = add_album(c.name);
        run("UPDATE virtual_directories SET type = ? WHERE id = ?", {c.type, album});
        // /p/1.jpg is added twice on purpose: a repeated member must not raise the count. The row
        // is copied from images, so the member's hash is the one the photo has.
        for (const char* path : {"/p/1.jpg", "/p/1.jpg", "/p/2.jpg", "/p/3.jpg"}) {
            run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) SELECT "
                "?, name, path, "
                "file_hash, '2024-01-01T00:00:00Z' FROM images WHERE path = ?",
                {album, path});
        }
        ASSERT_TRUE(VirtualDirectory::update_files(conn(), album));
        EXPECT_EQ(integer("SELECT files FROM virtual_directories WHERE id = ?", {album}), c.files);
        EXPECT_EQ(integer("SELECT images FROM virtual_directories WHERE id = ?", {album}),
                  c.images);
        // These are the live photos holding H1 or H2. Which one becomes the cover is left open
        // here, but one from the trash would fail.
        EXPECT_EQ(integer("SELECT updated_at IS NOT NULL AND cover IN ('/p/1.jpg', '/q/1.jpg', "
                          "'/p/2.jpg') FROM "
                          "virtual_directories WHERE id = ?",
                          {album}),
                  1);
        // The sweep counts alike.
        run("UPDATE virtual_directories SET files = 99, images = 99 WHERE id = ?", {album});
        ASSERT_TRUE(VirtualDirectory::update_stale_files(conn()));
        // Packs both counts into one number, for example 3 * 100 + 2 = 302. An album the sweep
        // passed over would still give 99 * 100 + 99 = 9999.
        EXPECT_EQ(
            integer("SELECT files * 100 + images FROM virtual_directories WHERE id = ?", {album}),
            c.files * 100 + c.images);
    }

    const auto covered = add_album("b");
    run("UPDATE virtual_directories SET cover = '/p/2.jpg' WHERE id = ?", {covered});
    run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
        "VALUES (?, '2.jpg', '/p/2.jpg', 'H2', '2024-01-01T00:00:00Z')",
        {covered});
    ASSERT_TRUE(VirtualDirectory::update_files(conn(), covered));
    EXPECT_EQ(text("SELECT cover FROM virtual_directories WHERE id = ?", {covered}), "/p/2.jpg");
    // A cover that is no photo of the album (renamed, moved or removed) is replaced.
    run("UPDATE virtual_directories SET cover = '/gone.jpg' WHERE id = ?", {covered});
    ASSERT_TRUE(VirtualDirectory::update_files(conn(), covered));
    EXPECT_EQ(text("SELECT cover FROM virtual_directories WHERE id = ?", {covered}), "/p/2.jpg");

    // A recount that finds the counts as stored writes nothing; one that finds them changed
    // stamps the change.
    const auto stamped = add_album("c");
    run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
        "VALUES (?, '2.jpg', '/p/2.jpg', 'H2', '2024-01-01T00:00:00Z')",
        {stamped});
    // The first count fills in 1 and 1. The marker 'then' is set after it, so the second count
    // finds equal numbers and has to leave the marker alone.
    ASSERT_TRUE(VirtualDirectory::update_files(conn(), stamped));
    run("UPDATE virtual_directories SET updated_at = 'then' WHERE id = ?", {stamped});
    ASSERT_TRUE(VirtualDirectory::update_files(conn(), stamped));
    EXPECT_EQ(text("SELECT updated_at FROM virtual_directories WHERE id = ?", {stamped}), "then");
    run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
        "VALUES (?, '1.jpg', '/p/1.jpg', 'H1', '2024-01-01T00:00:00Z')",
        {stamped});
    ASSERT_TRUE(VirtualDirectory::update_files(conn(), stamped));
    // The new member brings a second photo with a second hash, so the counts go from 1 and 1 to 2
    // and 2, and the last digit says that the marker is gone.
    EXPECT_EQ(text("SELECT files || '|' || images || '|' || (updated_at <> 'then') FROM virtual_directories WHERE id = ?",
                   {stamped}),
              "2|2|1");

    // Every image gone: no cover, files 0, images left as it was.
    run("DELETE FROM images");
    ASSERT_TRUE(VirtualDirectory::update_files(conn(), covered));
    // The coalesce is needed because joining NULL with || gives NULL in SQLite, which would hide
    // the two counts.
    EXPECT_EQ(text("SELECT coalesce(cover, 'none') || '|' || files || '|' || images FROM "
                   "virtual_directories WHERE id = ?",
                   {covered}),
              "none|0|1");
}

// A large album is counted in shares of its members on connections side by side: the shares
// must add up to what one walk over the members gives, whatever lies across their edges (one
// path named twice, one content at paths far apart, hashes of other spellings, the trash).
TEST_F(ItemsVirtualDirectories, ALargeAlbumCountedInSharesCountsAsOneAggregate) {
    // 9,000 photos; photo i and photo i + 4,500 hold one content; every 10th is in the trash;
    // every 50th has a hash of another spelling, and the one after it the lower-case spelling
    // of an upper-case hash another photo holds.
    run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8999) "
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, deleted_at) "
        "SELECT 'p' || i, '/s/' || printf('%05d', i) || '.jpg', '/s', 1, 'image/jpeg', "
        "CASE WHEN i % 50 = 0 THEN 'h-' || i WHEN i % 50 = 1 THEN lower(printf('%016X', 4000 + i % 4500)) "
        "ELSE printf('%016X', i % 4500) END, '2024-01-01T00:00:00Z', "
        "CASE WHEN i % 10 = 3 THEN '2024-02-01T00:00:00Z' END FROM n");
    // Both albums get the same members and differ in type alone, so one is counted through paths
    // and the other through hashes.
    const auto by_path = add_album("by path");
    const auto by_content = add_album("by content");
    run("UPDATE virtual_directories SET type = 'group' WHERE id = ?", {by_content});
    // Members: every photo, every 7th twice, and 300 paths with no photo.
    for (const auto album : {by_path, by_content}) {
        // With the doubled and the unmatched rows this makes about 10,585 members. The count still
        // has to come to 8,100 files, which is 9,000 photos less the 900 in the trash.
        run("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8999) "
            "INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
            "SELECT ?, name, path, file_hash, created_at FROM images "
            "UNION ALL SELECT ?, name, path, file_hash, created_at FROM images WHERE id % 7 = 0 "
            "UNION ALL SELECT ?, 'x', '/none/' || i, 'NONE' || i, '2024-01-01T00:00:00Z' FROM n WHERE i < 300",
            {album, album, album});
    }
    // A separate read-only pool on the same database file. It is opened after the setup rows were
    // written, and the album row itself is still updated through conn().
    auto readers = database::Connection::open(database::read_only_options(db_.url(false)));
    ASSERT_TRUE(readers) << readers.error().describe();
    // Opened and closed again at once, to stand for a reader pool that can lend no connection.
    auto closed = database::Connection::open(database::read_only_options(db_.url(false)));
    ASSERT_TRUE(closed && closed->close());

    for (const auto album : {by_path, by_content}) {
        const std::string key = album == by_path ? "path" : "file_hash";
        SCOPED_TRACE(key);
        // The reference result is one plain aggregate over images. IN tests whether a photo is a
        // member, so a member stored twice doesn't count twice. MIN(path) is the cover expected of
        // an album that has none: /s/00000.jpg, as photo 0 is not in the trash.
        const auto expected = text(
            "SELECT COUNT(images.id) || '|' || COUNT(DISTINCT images.file_hash) || '|' || MIN(images.path) "
            "FROM images WHERE images.deleted_at IS NULL AND images." + key +
                " IN (SELECT " + key + " FROM virtual_files WHERE parent_id = ?)",
            {album});
        ASSERT_TRUE(expected);
        const auto stored = [&] {
            return text("SELECT files || '|' || images || '|' || cover FROM virtual_directories WHERE id = ?",
                        {album});
        };
        // Puts the row back to zero and clears the cover between the runs. Otherwise a run that
        // wrote nothing would pass on the values of the one before it.
        const auto reset = [&] {
            run("UPDATE virtual_directories SET files = 0, images = 0, cover = NULL WHERE id = ?", {album});
        };
        // The three calls take different routes to the same row: with readers, with a closed
        // reader pool, and without a reader pool. Each must store the text worked out above.
        ASSERT_TRUE(VirtualDirectory::update_files(conn(), *readers, album));
        EXPECT_EQ(stored(), expected);
        reset();
        // No reader free: the shares are walked on the writing connection.
        ASSERT_TRUE(VirtualDirectory::update_files(conn(), *closed, album));
        EXPECT_EQ(stored(), expected);
        reset();
        ASSERT_TRUE(VirtualDirectory::update_files(conn(), album));
        EXPECT_EQ(stored(), expected);
    }
    ASSERT_TRUE(readers->close());
}

TEST_F(ItemsVirtualDirectories, UpdateFilesInARolledBackTransactionLeavesTheAlbum) {
    const auto album = add_album("a");
    add_image("/p/1.jpg", "H1");
    add_member(album, "H1");
    {
        // The transaction goes out of scope without a commit, which rolls it back. The count must
        // therefore have been written through the transaction it was given, not through another
        // connection.
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(VirtualDirectory::update_files(*tx, album).has_value());
    }
    // A new album has no file count at all, so no value here means that the stored row was not
    // touched; a count that had stayed would read as a number.
    EXPECT_EQ(integer("SELECT files FROM virtual_directories WHERE id = ?", {album}), std::nullopt);
}

// An automatic album goes when it has no member rows of its own. A member in the trash still holds
// its album, and an album already in the trash is removed like the others. Child albums don't
// count as members: parent goes although child points to it, and child stays.
TEST_F(ItemsVirtualDirectories, AutoCleanRemovesOnlyAutomaticAlbumsWithoutMembers) {
    const auto soft_member = add_album("s", 0, true);
    add_member(soft_member, "H", true);
    const auto empty_auto = add_album("e", 0, true);
    run("UPDATE virtual_directories SET deleted_at = '2024-02-01T00:00:00Z' WHERE id = ?",
        {empty_auto});
    // As empty as the automatic one above, but made by hand, so it has to survive.
    const auto manual = add_album("m");
    const auto parent = add_album("p", 0, true);
    const auto child = add_album("c", parent);
    add_member(child, "H");

    ASSERT_TRUE(VirtualDirectory::auto_clean(conn()).has_value());
    auto exists = [&](std::int32_t id) {
        return integer("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {id}) == 1;
    };
    EXPECT_TRUE(exists(soft_member));
    EXPECT_FALSE(exists(empty_auto));
    EXPECT_TRUE(exists(manual));
    EXPECT_FALSE(exists(parent));
    EXPECT_TRUE(exists(child));
}

TEST_F(ItemsVirtualDirectories, CyclicParentsAreRefusedAndTreeWalksEnd) {
    const auto root = add_album("root");
    const auto child = add_album("child", root);
    const auto grandchild = add_album("grandchild", child);
    const auto other = add_album("other");

    auto lease = conn().acquire();
    ASSERT_TRUE(lease.has_value());
    struct Case {
        const char* name;
        std::int32_t id;
        std::int32_t parent;
        bool allowed;
    };
    // The tree is root > child > grandchild, with other beside it. A new parent is refused when it
    // is the album itself or lies below it, since that would close a circle. Moving up is fine:
    // grandchild may go directly under root. Parent 0 stands for the top level.
    const Case cases[] = {
        {"itself", root, root, false},
        {"its child", root, child, false},
        {"its grandchild", root, grandchild, false},
        {"another tree", root, other, true},
        {"its own ancestor", grandchild, root, true},
        {"top level", child, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This checks without moving anything, so each case is judged against the same tree, and
        // the walk further down still finds child under root.
        auto checked = VirtualDirectory::check_parent(*lease, c.id, c.parent);
        EXPECT_EQ(checked.has_value(), c.allowed);
        if (!checked) {
            // rfind with position 0 tests for a prefix: the message has to start with 400|.
            EXPECT_EQ(checked.error().message().rfind("400|", 0), 0u);
        }
    }

    // A cycle already stored (written before the check existed) must not hang the walk.
    run("UPDATE virtual_directories SET parent_id = ? WHERE id = ?", {grandchild, root});
    auto tree = VirtualDirectory::sub_tree(*lease, root);
    ASSERT_TRUE(tree.has_value());
    std::vector<std::int32_t> ids = *tree;
    std::sort(ids.begin(), ids.end());
    // The stored circle is root > child > grandchild > root. Each id must come back once; a walk
    // that took root in again would give four ids. The list is sorted first because the order of
    // the walk isn't part of the test.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{root, child, grandchild}));
    // An unknown id gives an empty list, not an error and not a list holding the id asked for.
    auto none = VirtualDirectory::sub_tree(*lease, 999);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(ItemsVirtualDirectories, FilterTable) {
    // In the fresh table Trip gets id 1, which is the parent that Trip 2 names. Trip 2 also has no
    // file count, which matters for the group_size case.
    run("INSERT INTO virtual_directories (name, parent_id, files, type, relational_table, "
        "relational_id, created_at, deleted_at) VALUES "
        "('Trip', 0, 5, NULL, NULL, NULL, '2024-01-01T00:00:00Z', NULL), "
        "('Trip 2', 1, NULL, NULL, 'persons', 7, '2024-01-01T00:00:00Z', NULL), "
        "('has space', 0, 0, NULL, NULL, NULL, '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z'), "
        "('Paris', 0, 9, 'geo', NULL, NULL, '2024-01-01T00:00:00Z', NULL)");
    struct Case {
        const char* query;
        const char* expected;
    };
    // Without a type, albums that have one stay hidden, so Paris shows up under type=geo alone,
    // while trashed albums are listed unless deleted=false. search wins over name, and eq without
    // a name does nothing. A name of one space is searched for as it is. relational_table has no
    // effect without relational_id. group_size=0 finds 5 and 0 files but not the missing count of
    // Trip 2.
    const Case cases[] = {
        {"", "Trip,Trip 2,has space"},
        {"name=Trip&eq=true", "Trip"},
        {"search=ri&name=Trip&eq=true", "Trip,Trip 2"},
        {"eq=true", "Trip,Trip 2,has space"},
        {"name=", "Trip,Trip 2,has space"},
        {"name=%20", "Trip 2,has space"},
        {"relational_table=persons", "Trip,Trip 2,has space"},
        {"relational_table=persons&relational_id=7", "Trip 2"},
        {"group_size=0", "Trip,has space"},
        {"parent_id=1", "Trip 2"},
        {"type=geo", "Paris"},
        {"deleted=false", "Trip,Trip 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = query::Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value());
        EXPECT_EQ(matching("virtual_directories", "name", query->to_condition()), c.expected);
    }
    // A flag that is neither true nor false, a size that is no number and a repeated key must each
    // fail the whole query.
    for (const char* bad : {"eq=yes", "group_size=a", "type=a&type=b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(query::Query::from_query(pairs(bad)).has_value());
    }
}

TEST_F(ItemsVirtualDirectories, RowsFromRecords) {
    // A column of a row has three states: not set, set to no value, and set to a value. Cover was
    // never given and stays unset, whereas the blank share is set to no value.
    VirtualDirectory album;
    album.name = " x ";
    album.share = " \u3000 ";
    album.password = "secret";
    auto row = album.to_model();
    ASSERT_TRUE(row.share.is_set());
    EXPECT_FALSE(row.share.value()->has_value());  // a blank share stops the sharing
    EXPECT_EQ(*row.name.value(), " x ");
    EXPECT_TRUE(row.password.is_set());
    EXPECT_FALSE(row.cover.is_set());
    // Trimming serves only to decide whether the share is blank. One that isn't blank is kept with
    // its spaces.
    album.share = " k ";
    EXPECT_EQ(**album.to_model().share.value(), " k ");

    // Here the names are trimmed, and those with nothing left are dropped, including one made of
    // wide spaces (U+3000). Four names give two rows.
    auto batch = batch_album_rows(album, {" A ", "", "\u3000\u3000", "B"});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(*batch[0].name.value(), "A");
    EXPECT_EQ(*batch[1].name.value(), "B");
    EXPECT_TRUE(batch[0].created_at.is_set());

    const std::vector<LabelItem> items = {{"cat", "/c.jpg", "m1", std::nullopt},
                                          {"dog", "/d.jpg", "m2", std::nullopt},
                                          {"dog again", "/d2.jpg", "m2", std::nullopt}};
    // Items whose third field is in the given list are left out, so cat with m1 goes. The two
    // items sharing m2 both stay: a repeated value within the items is not merged. At parent 0 the
    // rows carry the given type.
    auto top = label_album_rows(items, {"m1"}, 0, "semantic");
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(**top[0].type.value(), "semantic");
    EXPECT_EQ(*top[0].files.value(), 0);
    EXPECT_EQ(*top[0].auto_.value(), false);
    // With an empty list the three items all become rows. Under a parent, here 5, the type is left
    // unset.
    auto inside = label_album_rows(items, {}, 5, "semantic");
    ASSERT_EQ(inside.size(), 3u);
    EXPECT_FALSE(inside[0].type.is_set());

    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    auto id = VirtualDirectory::create(inside[0], *tx);
    ASSERT_TRUE(id.has_value()) << id.error().describe();
    ASSERT_TRUE(tx->commit().has_value());
    // Reads back the name cat, parent 5 and matcher m1 as one text, which shows that the third
    // field of the item ends up in matcher.
    EXPECT_EQ(text("SELECT name || parent_id || matcher FROM virtual_directories WHERE id = ?",
                   {*id}),
              "cat5m1");
}

}  // namespace
}  // namespace tesvani::database::items::virtual_directories
