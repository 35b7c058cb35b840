/*
 * Tests album members: removing those whose content is gone, filtering them by query text, and
 * storing new ones. Removal also recounts albums, so those tests look at both the member rows and
 * the album rows. In the removal tests the folder rows matter as much as the photos, because they
 * decide which members may be judged as gone.
 */
#include "database/items/virtual_files.h"

#include "database/items/library_fixture.h"

namespace tesvani::database::items::virtual_files {
namespace {

using ItemsVirtualFiles = test::LibraryFixture;

TEST_F(ItemsVirtualFiles, DeleteMissingRemovesMembersOfGoneContentAndRecountsAlbums) {
    add_image("/p/live.jpg", "LIVE");
    add_image("/p/soft.jpg", "SOFT", true);
    // Automatic albums lose the members of gone content; the user's album keeps them.
    const auto mine = add_album("mine");
    // Content GONE has no photo at all, while SOFT has one in the trash, which still counts as
    // present for the removal.
    add_member(mine, "GONE");
    const auto emptied = add_album("emptied", 0, true);
    run("UPDATE virtual_directories SET cover = '/old.jpg', files = 5, images = 5 WHERE id = ?",
        {emptied});
    add_member(emptied, "GONE");
    add_member(emptied, "GONE", true);
    const auto mixed = add_album("mixed", 0, true);
    add_member(mixed, "LIVE");
    add_member(mixed, "SOFT");
    add_member(mixed, "GONE");
    // Members inside the library folder; one of content whose folder left the library waits.
    run("INSERT INTO folders (name, path, created_at) VALUES ('p', '/p/', '2024-01-01T00:00:00Z')");
    // Moves the members stored so far into the folder /p/. AWAY has to be added after this line,
    // or it would be moved there too and lose its protection.
    run("UPDATE virtual_files SET path = '/p/' || file_hash || '.jpg'");
    add_member(mixed, "AWAY");

    ASSERT_TRUE(VirtualFile::delete_missing(conn()).has_value());
    // Seven members were stored. The two of emptied and the GONE one of mixed are removed, which
    // leaves four.
    EXPECT_EQ(count("virtual_files"), 4);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_files WHERE file_hash = 'AWAY'"), 1);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {mine}), 1);
    // The recount takes files from 5 to 0 and clears the cover, but leaves images at 5, as no
    // photo is listed.
    EXPECT_EQ(text("SELECT coalesce(cover, 'none') || '|' || files || '|' || images FROM "
                   "virtual_directories WHERE id = ?",
                   {emptied}),
              "none|0|5");
    // The photo in the trash is not listed, so not counted.
    EXPECT_EQ(integer("SELECT files FROM virtual_directories WHERE id = ?", {mixed}), 1);
}

TEST_F(ItemsVirtualFiles, DeleteMissingFailureOfOneRecountKeepsEveryMember) {
    add_member(add_album("a"), "GONE");
    add_member(add_album("b"), "GONE");
    // With the root folder in the library, the member paths count as lying inside it.
    run("INSERT INTO folders (name, path, created_at) VALUES ('root', '/', '2024-01-01T00:00:00Z')");
    // The trigger makes the update of album b fail. Its message must reach the caller, and both
    // member rows must still be there.
    run("CREATE TRIGGER refuse BEFORE UPDATE ON virtual_directories WHEN NEW.name = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto done = VirtualFile::delete_missing(conn());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().describe().find("refused"), std::string::npos);
    EXPECT_EQ(count("virtual_files"), 2);
}

TEST_F(ItemsVirtualFiles, FilterTable) {
    run("INSERT INTO virtual_files (parent_id, name, path, type, file_hash, created_at, deleted_at) "
        "VALUES (1, 'beach', '/b', NULL, 'H', '2024-01-01T00:00:00Z', NULL), "
        "(1, 'beech', '/c', 'semantic', 'H', '2024-01-01T00:00:00Z', NULL), "
        "(2, 'sea', '/s', 'semantic', 'H', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')");
    struct Case {
        const char* query;
        const char* expected;
    };
    // Trashed members are listed by default. search wins over name, and its underscore matches one
    // character, so be_ch finds both beach and beech.
    const Case cases[] = {
        {"", "beach,beech,sea"},
        {"name=", "beach,beech,sea"},
        {"search=be_ch&name=sea", "beach,beech"},
        {"type=semantic&parent_id=1", "beech"},
        {"deleted=true", "sea"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value());
        EXPECT_EQ(matching("virtual_files", "name", query->to_condition()), c.expected);
    }
    EXPECT_FALSE(Query::from_query(pairs("parent_id=one")).has_value());
}

TEST_F(ItemsVirtualFiles, CreateWritesTheRecordsColumns) {
    VirtualFile file{3, "n", "/p/n.jpg", std::nullopt, std::nullopt, "H"};
    auto row = file.to_model();
    // A field without a value stays unset in the row.
    EXPECT_FALSE(row.type.is_set());
    EXPECT_FALSE(row.extra.is_set());
    // The record has no creation time of its own, so the row gets one before it is stored.
    row.created_at = entity::DateTime::now_utc();
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    auto id = VirtualFile::create(row, *tx);
    ASSERT_TRUE(id.has_value()) << id.error().describe();
    ASSERT_TRUE(tx->commit().has_value());
    // The coalesce turns the missing type into a dash, as a NULL would make the joined text NULL.
    EXPECT_EQ(text("SELECT parent_id || name || path || file_hash || coalesce(type, '-') "
                   "FROM virtual_files WHERE id = ?",
                   {*id}),
              "3n/p/n.jpgH-");
}

}  // namespace
}  // namespace tesvani::database::items::virtual_files
