#include "database/items/images_exif.h"

#include "database/items/images.h"
#include "database/items/images_fixture.h"
#include "image_meta/exif_data.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <filesystem>

namespace tesvani::database::items::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

image_meta::ExifData edits_of(const json& value) {
    auto edits = image_meta::from_json(value);
    EXPECT_TRUE(edits) << (edits ? "" : edits.error().describe());
    return edits ? *edits : image_meta::ExifData{};
}

// Runs the background writer at once, so the test sees its outcome.
const Spawn INLINE = [](std::function<void()> task) { task(); };

class ItemsImagesExif : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("tesvani-tests"), 0); }

    const Connection& conn() { return db_.connection(); }

    std::string jpeg(const std::string& name) {
        const fs::path path = files_ / name;
        vips::VImage::black(16, 12, vips::VImage::option()->set("bands", 3))
            .write_to_file(path.c_str());
        return path.string();
    }
    std::string hash_of(const std::string& path) {
        auto h = content_hash(path);
        EXPECT_TRUE(h);
        return h ? *h : std::string();
    }
    static std::string tag(const std::string& path, const char* key) {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        auto it = image->exifData().findKey(Exiv2::ExifKey(key));
        return it == image->exifData().end() ? std::string("<none>") : it->toString();
    }
    Value column(const char* name, std::int32_t id) {
        return rows_.value(std::string("SELECT ") + name + " FROM images WHERE id = ?", {id});
    }

    tesvani::test::TempDatabase db_;
    tesvani::test::TempDir files_;
    test::LibraryRows rows_{db_.connection()};
};

TEST(ItemsImagesExifMerge, KeywordMergeSortsWithoutRepeats) {
    struct Case {
        const char* old_text;
        const char* new_text;
        const char* expected;
    };
    const Case cases[] = {
        {"b;a", "a;c", "a;b;c"},
        {"x", "", ";x"},
        {" a", "a", " a;a"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.old_text) + " + " + c.new_text);
        EXPECT_EQ(merge_keywords(c.old_text, c.new_text), c.expected);
    }
}

TEST(ItemsImagesExifMerge, ExifDateKeepsWallClockOfItsOffset) {
    auto date = [](const char* text) { return *image_meta::parse_rfc3339(text); };
    EXPECT_EQ(exif_date_time(date("2024-05-01T23:10:05+08:00")), "2024:05:01 23:10:05");
    EXPECT_EQ(exif_date_time(date("2024-05-01T01:10:05.250-03:00")), "2024:05:01 01:10:05");
}

TEST_F(ItemsImagesExif, EditsRowsThenFileThenMovesHash) {
    const std::string path = jpeg("a.jpg");
    const std::string old_hash = hash_of(path);
    const auto id = rows_.image(path, old_hash);
    ASSERT_TRUE(conn().execute(
        "UPDATE images SET keywords = 'b;a', description = 'old', exif = ? WHERE id = ?",
        {json{{"make", "Cam"}, {"keywords", "b;a"}, {"title", "t"}}.dump(), id}));
    rows_.face("/c/a", std::nullopt, old_hash);
    rows_.embedding(old_hash, "[1,0]");
    const auto album = rows_.album("a", false);
    rows_.member(album, path, old_hash);

    const json edits = {{"description", "   "}, {"latitude", -33.5}, {"longitude", 151.25},
                        {"rating", 7},         {"keywords", "a;c"},  {"datetime_original", "2024-05-01T10:11:12+08:00"}};
    ASSERT_TRUE(Image::update_exif(conn(), {id, id}, edits_of(edits), false, INLINE));

    EXPECT_TRUE(column("description", id).is_null());
    EXPECT_EQ(column("keywords", id), Value("a;b;c"));
    EXPECT_EQ(column("rating", id), Value(7));
    EXPECT_EQ(column("latitude", id), Value(-33.5));
    EXPECT_TRUE(column("location", id).is_null());
    EXPECT_EQ(column("date_time", id), Value("2024-05-01T10:11:12+08:00"));
    json stored = json::parse(*column("exif", id).text());
    SCOPED_TRACE(stored.dump());
    EXPECT_EQ(stored["make"], "Cam");
    EXPECT_TRUE(stored["description"].is_null());
    EXPECT_EQ(stored["rating"], 4);
    EXPECT_EQ(stored["rating_percent"], 99);
    EXPECT_EQ(stored["keywords"], "a;b;c");

    EXPECT_EQ(tag(path, "Exif.Image.Make"), "Cam");
    EXPECT_EQ(tag(path, "Exif.GPSInfo.GPSLatitudeRef"), "S");
    EXPECT_EQ(tag(path, "Exif.Photo.DateTimeOriginal"), "2024:05:01 10:11:12");
    EXPECT_EQ(tag(path, "Exif.Image.ImageDescription"), "<none>");

    const std::string new_hash = hash_of(path);
    ASSERT_NE(new_hash, old_hash);
    EXPECT_EQ(column("file_hash", id), Value(new_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM faces"), Value(new_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM embeddings"), Value(new_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM virtual_files"), Value(new_hash));
}

TEST_F(ItemsImagesExif, SharedContentKeepsFacesForTheOtherCopy) {
    const std::string path = jpeg("a.jpg");
    const std::string copy = (files_ / "b.jpg").string();
    fs::copy_file(path, copy);
    const std::string old_hash = hash_of(path);
    const auto id = rows_.image(path, old_hash);
    const auto other = rows_.image(copy, old_hash);
    rows_.face("/c/a", std::nullopt, old_hash);
    rows_.embedding(old_hash, "[1,0]");
    const auto album = rows_.album("a", false);
    rows_.member(album, path, old_hash);
    rows_.member(album, copy, old_hash);

    ASSERT_TRUE(Image::update_exif(conn(), {id}, edits_of({{"make", "Cam"}}), false, INLINE));
    const std::string new_hash = hash_of(path);
    ASSERT_NE(new_hash, old_hash);
    EXPECT_EQ(column("file_hash", id), Value(new_hash));
    EXPECT_EQ(column("file_hash", other), Value(old_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM faces"), Value(old_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM embeddings"), Value(old_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM virtual_files WHERE path = ?", {path}),
              Value(new_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM virtual_files WHERE path = ?", {copy}),
              Value(old_hash));
}

TEST_F(ItemsImagesExif, UnwritableFileStaysIdenticalWhileRowsCommit) {
    const std::string content = std::string("\xFF\xD8\xFF\xE1\x7F\xFF" "Exif\0\0II*\0", 16) + "junk";
    const fs::path path = files_ / "broken.jpg";
    tesvani::test::write_file(path, content);
    const auto id = rows_.image(path.string(), "H1");
    ASSERT_TRUE(Image::update_exif(conn(), {id}, edits_of({{"description", "lake"}}), false, INLINE));
    EXPECT_EQ(column("description", id), Value("lake"));
    EXPECT_EQ(tesvani::test::read_file(path), content);
    EXPECT_EQ(column("file_hash", id), Value("H1"));
}

TEST_F(ItemsImagesExif, ClearEmptiesColumnsAndFileButKeepsDate) {
    const std::string path = jpeg("a.jpg");
    const auto id = rows_.image(path, hash_of(path));
    ASSERT_TRUE(Image::update_exif(
        conn(), {id},
        edits_of({{"make", "Cam"}, {"description", "d"}, {"datetime_original", "2024-05-01T10:11:12Z"}}),
        false, INLINE));
    ASSERT_EQ(tag(path, "Exif.Image.Make"), "Cam");

    ASSERT_TRUE(Image::clear_exif(conn(), {id}, INLINE));
    EXPECT_TRUE(column("exif", id).is_null());
    EXPECT_TRUE(column("description", id).is_null());
    EXPECT_EQ(column("date_time", id), Value("2024-05-01T10:11:12Z"));
    EXPECT_EQ(tag(path, "Exif.Image.Make"), "<none>");
    EXPECT_EQ(column("file_hash", id), Value(hash_of(path)));
}

TEST_F(ItemsImagesExif, ReplaceKeywordsAndEmptyIdList) {
    const auto id = rows_.image("/nowhere/a.jpg", "H1");
    ASSERT_TRUE(conn().execute("UPDATE images SET keywords = 'b;a' WHERE id = ?", {id}));
    int spawned = 0;
    const Spawn counting = [&spawned](std::function<void()> task) {
        ++spawned;
        task();
    };
    ASSERT_TRUE(Image::update_exif(conn(), {}, edits_of({{"keywords", "x"}}), true, counting));
    EXPECT_EQ(spawned, 0);
    ASSERT_TRUE(Image::update_exif(conn(), {id}, edits_of({{"keywords", "a;c"}}), true, counting));
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(column("keywords", id), Value("a;c"));
}

}  // namespace
}  // namespace tesvani::database::items::images
