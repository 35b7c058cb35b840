/*
 * Runs the image classification over a small seeded library and reads the resulting albums back
 * with SQL. Albums are rows of virtual_directories, memberships are rows of virtual_files, and a
 * near-identical album of type 'same' hangs below its 'group' through parent_id. Images have to be
 * inserted before classify() is called, because a run works from what the tables hold at that
 * moment.
 */
#include "image_task/classification/classification.h"

#include "config/config.h"
#include "support/library_rows.h"

namespace tesvani::image_task::classification {
namespace {

using test::direction;

class ClassificationImages : public test::Library {
protected:
    utils::Result<void> classify() { return classification_images(conn(), config::ClusteringConfig{}); }
    // Uses count() to read an id instead of a total. A hash without a 'group' membership gives -1,
    // which is what the checks on E and N rely on.
    std::int64_t group_of(const std::string& hash) {
        return count("SELECT parent_id FROM virtual_files WHERE type = 'group' AND file_hash = ?", {hash});
    }
};

// A, B, C nearly the same picture, D alike, E unrelated; X and Y form another group already.
TEST_F(ClassificationImages, SimilarImagesFormAGroupWithTheirNearIdenticalSubsetBelowIt) {
    const auto other = album("", 0, "group", true);
    image("X", direction(8, 1.0, 5));
    image("Y", direction(8, 0.999, 5));
    member(other, "X", "group");
    member(other, "Y", "group");
    // The earlier group gets a 'same' album of its own, so the later counts can tell a replacement
    // limited to one group from one that touches both.
    const auto other_same = album("", other, "same", true);
    member(other_same, "X", "same");
    member(other_same, "Y", "same");

    image("A", direction(8, 1.0));
    image("B", direction(8, 0.999));
    image("C", direction(8, 0.995));
    image("D", direction(8, 0.85));
    image("E", direction(8, 1.0, 3));
    image("N");  // no features: never grouped
    ASSERT_TRUE(classify());

    const auto group = group_of("A");
    ASSERT_GT(group, 0);
    EXPECT_NE(group, other);
    for (const char* hash : {"B", "C", "D"}) EXPECT_EQ(group_of(hash), group) << hash;
    EXPECT_EQ(group_of("E"), -1);
    EXPECT_EQ(group_of("N"), -1);
    // The four files are A, B, C and D; the album below holds three, since D at 0.85 is alike but
    // not near-identical.
    EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {group}), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE id = ? AND auto = 1 AND name = '' AND parent_id = 0",
                    {group}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE type = 'same' AND parent_id = ?", {group}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files f JOIN virtual_directories d ON d.id = f.parent_id "
                    "WHERE d.type = 'same' AND d.parent_id = ? AND f.file_hash IN ('A', 'B', 'C')",
                    {group}),
              3);
    // The other group's near-identical album is untouched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {other_same}), 2);

    // A new near-copy of A joins the group; the group's near-identical album is replaced, once.
    image("F", direction(8, 0.998));
    ASSERT_TRUE(classify());
    EXPECT_EQ(group_of("F"), group);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE type = 'group'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE type = 'same' AND parent_id = ?", {group}), 1);
    // F brings the album to four: A, B, C and F, with D still left out.
    EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE type = 'same' AND parent_id = ?", {group}), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {other_same}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE type = 'same'"), 2);
}

TEST_F(ClassificationImages, NoUngroupedImagesChangesNothing) {
    const auto other = album("", 0, "group", true);
    image("X", direction(8, 1.0));
    member(other, "X", "group");
    ASSERT_TRUE(classify());
    // One directory row and one file row mean that X, alone in its album, led to neither a new
    // group nor a 'same' album.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 1);
}

}  // namespace
}  // namespace tesvani::image_task::classification
