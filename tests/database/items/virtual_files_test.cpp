#include "database/items/virtual_files.h"

#include "database/items/library_fixture.h"

namespace tesvani::database::items::virtual_files {
namespace {

using ItemsVirtualFiles = test::LibraryFixture;

TEST_F(ItemsVirtualFiles, DeleteMissingRemovesMembersOfGoneContentAndRecountsAlbums) {
    add_image("/p/live.jpg", "LIVE");
    add_image("/p/soft.jpg", "SOFT", true);
    const auto emptied = add_album("emptied");
    run("UPDATE virtual_directories SET cover = '/old.jpg', files = 5, images = 5 WHERE id = ?",
        {emptied});
    add_member(emptied, "GONE");
    add_member(emptied, "GONE", true);
    const auto mixed = add_album("mixed");
    add_member(mixed, "LIVE");
    add_member(mixed, "SOFT");
    add_member(mixed, "GONE");

    ASSERT_TRUE(VirtualFile::delete_missing(conn()).has_value());
    EXPECT_EQ(count("virtual_files"), 2);
    EXPECT_EQ(text("SELECT coalesce(cover, 'none') || '|' || files || '|' || images FROM "
                   "virtual_directories WHERE id = ?",
                   {emptied}),
              "none|0|5");
    EXPECT_EQ(integer("SELECT files FROM virtual_directories WHERE id = ?", {mixed}), 2);
}

TEST_F(ItemsVirtualFiles, DeleteMissingFailureOfOneRecountKeepsEveryMember) {
    add_member(add_album("a"), "GONE");
    add_member(add_album("b"), "GONE");
    run("CREATE TRIGGER refuse BEFORE UPDATE ON virtual_directories WHEN NEW.name = 'b' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto done = VirtualFile::delete_missing(conn());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().describe().find("refused"), std::string::npos);
    EXPECT_EQ(count("virtual_files"), 2);
}

}  // namespace
}  // namespace tesvani::database::items::virtual_files
