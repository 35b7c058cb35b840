/*
 * Checks two rebuilding steps over the images table: Image::update_meta, which copies values from
 * the stored exif JSON into columns, and update_meta_hash, which fingerprints files from their
 * path, size and times. The first works on rows alone, so its tests use paths that need not exist.
 * The second needs a real file, because its expected value is computed from what statx reports.
 */
#include "database/items/images_meta.h"

#include "database/items/images.h"
#include "database/items/images_fixture.h"

#include <gtest/gtest.h>
#include <t1ha/t1ha.h>

#include <fmt/core.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

namespace tesvani::database::items::images {
namespace {

namespace fs = std::filesystem;

class ItemsImagesMeta : public testing::Test {
protected:
    const Connection& conn() { return db_.connection(); }
    // Stores the text unchecked, so tests can also plant JSON that does not fit the EXIF shape.
    void set_exif(std::int32_t id, const std::string& exif) {
        ASSERT_TRUE(conn().execute("UPDATE images SET exif = ? WHERE id = ?", {exif, id}));
    }
    Value column(const char* name, std::int32_t id) {
        return rows_.value(std::string("SELECT ") + name + " FROM images WHERE id = ?", {id});
    }

    tesvani::test::TempDatabase db_;
    tesvani::test::TempDir files_;
    test::LibraryRows rows_{db_.connection()};
};

TEST_F(ItemsImagesMeta, ColumnsFollowStoredExif) {
    const auto a = rows_.image("/l/a.jpg", "A");
    const auto b = rows_.image("/l/b.jpg", "B");
    const auto c = rows_.image("/l/c.jpg", "C");
    const auto d = rows_.image("/l/d.jpg", "D");
    // The rating is set in the column but absent from the JSON below, so the 2 must survive: a
    // missing key leaves its column alone.
    ASSERT_TRUE(conn().execute("UPDATE images SET description = 'same', rating = 2 WHERE id = ?", {a}));
    set_exif(a, R"({"description":"same","keywords":"k"})");
    set_exif(b, R"({"description":"","rating":3,"keywords":"x;y"})");
    set_exif(c, R"({"description":5})");  // not EXIF-shaped: skipped
    ASSERT_TRUE(Image::update_meta(conn()));

    EXPECT_EQ(column("description", a), Value("same"));
    EXPECT_EQ(column("rating", a), Value(2));
    EXPECT_EQ(column("keywords", a), Value("k"));
    // An empty description in the JSON is copied as an empty string, not turned into null.
    EXPECT_EQ(column("description", b), Value(""));
    EXPECT_EQ(column("rating", b), Value(3));
    EXPECT_EQ(column("keywords", b), Value("x;y"));
    EXPECT_TRUE(column("description", c).is_null());
    // This row has no stored exif at all and is left as it was.
    EXPECT_TRUE(column("description", d).is_null());
}

TEST_F(ItemsImagesMeta, FailedUpdateLeavesEveryRow) {
    const auto a = rows_.image("/l/a.jpg", "A");
    set_exif(a, R"({"description":"d","rating":1,"keywords":"k"})");
    // The trigger lets changes to other columns through and aborts only those to keywords.
    // Description and rating must still be null afterwards, so a partial result must not remain.
    ASSERT_TRUE(conn().execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE OF keywords ON images "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    auto r = Image::update_meta(conn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to update image keywords");
    EXPECT_TRUE(column("description", a).is_null());
    EXPECT_TRUE(column("rating", a).is_null());
}

TEST_F(ItemsImagesMeta, MetaHashIsFingerprintOfPathSizeAndTimes) {
    // 15 is the length of the text "/p/a.jpg,5, 7,9" and 42 the seed. The hash is printed as 16
    // uppercase hex digits, padded with zeros. The space after the second comma is part of the
    // hashed text.
    EXPECT_EQ(meta_hash_of_text("/p/a.jpg,5, 7,9"),
              fmt::format("{:016X}", t1ha::t1ha0("/p/a.jpg,5, 7,9", 15, 42)));

    const fs::path path = files_ / "a.jpg";
    tesvani::test::write_file(path, "hello");
    struct statx st {};
    ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st), 0);
    // statx can succeed without a creation time, so the mask has to be checked before stx_btime is
    // used.
    if ((st.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "no creation times on this file system";
    // 5 is the size of "hello". Creation time comes before modification time, both in whole
    // seconds.
    const std::string expected = meta_hash_of_text(fmt::format(
        "{},5, {},{}", path.string(), st.stx_btime.tv_sec, st.stx_mtime.tv_sec));
    auto first = meta_hash(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, expected);

    const auto present = rows_.image(path.string(), "A");
    const auto gone = rows_.image((files_ / "gone.jpg").string(), "B");
    const auto kept = rows_.image((files_ / "kept.jpg").string(), "C");
    // Neither kept.jpg nor gone.jpg exists on disk. A missing file leaves meta_hash untouched,
    // whether it held a value or was null.
    ASSERT_TRUE(conn().execute("UPDATE images SET meta_hash = 'OLD' WHERE id = ?", {kept}));
    ASSERT_TRUE(update_meta_hash(conn()));
    EXPECT_EQ(column("meta_hash", present), Value(expected));
    EXPECT_TRUE(column("meta_hash", gone).is_null());
    EXPECT_EQ(column("meta_hash", kept), Value("OLD"));
}

}  // namespace
}  // namespace tesvani::database::items::images
