/*
 * Stores vectors under a file hash inside one transaction and reads the rows back as text,
 * checking what a repeated hash, a NaN and an empty vector leave behind.
 */
#include "database/items/embeddings.h"

#include "database/items/library_fixture.h"

#include <limits>

namespace tesvani::database::items::embeddings {
namespace {

using ItemsEmbeddings = test::LibraryFixture;

TEST_F(ItemsEmbeddings, InsertKeepsTheFirstVectorOfAHash) {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    auto first = Embedding::insert(*tx, "H", {0.1f, std::numeric_limits<float>::quiet_NaN()});
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    EXPECT_GT(*first, 0);
    // An id of 0 reports that the hash was already there; the stored vector stays.
    auto second = Embedding::insert(*tx, "H", {9.0f});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, 0);
    auto empty = Embedding::insert(*tx, "E", {});
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(tx->commit().has_value());

    // 0.1f widened to double prints as 0.10000000149011612, and NaN is kept as null.
    EXPECT_EQ(text("SELECT vector FROM embeddings WHERE file_hash = 'H'"),
              "[0.10000000149011612,null]");
    EXPECT_EQ(text("SELECT type FROM embeddings WHERE file_hash = 'H'"), "image");
    EXPECT_EQ(text("SELECT vector FROM embeddings WHERE file_hash = 'E'"), "[]");
}

}  // namespace
}  // namespace tesvani::database::items::embeddings
