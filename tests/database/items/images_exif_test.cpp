/*
 * Exercises metadata edits: merging keyword lists, formatting dates, and carrying an edit into
 * both the images rows and the photo files. The fixture gives each test its own temporary database
 * and folder. A test puts files there, inserts rows for them, runs Image::update_exif or
 * Image::clear_exif, and then compares the row's columns, its stored exif JSON and the tags read
 * back from the file. Writing tags changes a file's bytes and so its content hash, which is why
 * tests that follow the hash take it once before the edit and again afterwards.
 */
#include "database/items/images_exif.h"

#include "database/items/images.h"
#include "database/items/images_fixture.h"
#include "image_meta/exif_data.h"
#include "image_meta/metadata.h"
#include "image_ops/init.h"
#include "support/reference_tags.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <array>
#include <filesystem>
#include <map>

namespace tesvani::database::items::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A value that does not parse is reported as a non-fatal failure and replaced by empty edits,
// because ASSERT macros cannot be used in a function that returns a value.
image_meta::ExifData edits_of(const json& value) {
    auto edits = image_meta::from_json(value);
    EXPECT_TRUE(edits) << (edits ? "" : edits.error().describe());
    return edits ? *edits : image_meta::ExifData{};
}

class ItemsImagesExif : public testing::Test {
protected:
    // Runs once, before the first test of the suite, so that jpeg() can already make pictures
    // through vips.
    static void SetUpTestSuite() { ASSERT_TRUE(image_ops::init()); }

    const Connection& conn() { return db_.connection(); }

    // Writes a small black three-band picture. vips picks the file format from the suffix, so the
    // name has to end in .jpg. The file starts without the camera tags that tests later look for.
    std::string jpeg(const std::string& name) {
        const fs::path path = files_ / name;
        vips::VImage::black(16, 12, vips::VImage::option()->set("bands", 3))
            .write_to_file(path.c_str());
        return path.string();
    }
    // A failed hash is reported and becomes an empty string, so the test carries on.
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
    // Every file of the edit was written.
    static void all_written(const utils::Result<EditOutcome>& done) {
        // ASSERT_TRUE leaves only this helper, not the calling test. It is still needed here,
        // since a failed result has no refused list for the loop to walk.
        ASSERT_TRUE(done) << done.error().describe();
        for (const auto& file : done->refused) ADD_FAILURE() << file.path << ": " << file.reason;
    }
    std::string fixture(const std::string& name) {
        const fs::path path = files_ / name;
        fs::copy_file(tesvani::test::camera_fixture(name), path);
        // copy_file carries over the source's permissions, so a read-only fixture would give a
        // read-only copy and the edit would be refused.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path.string();
    }
    // The column name is pasted into the SQL because a name cannot be a bound parameter. Pass
    // literals only.
    Value column(const char* name, std::int32_t id) {
        return rows_.value(std::string("SELECT ") + name + " FROM images WHERE id = ?", {id});
    }

    // db_ has to be declared before rows_, which is built from its connection and keeps a
    // reference to it. Members are destroyed in reverse order, so the reference stays valid to the
    // end.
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
    // An empty text counts as one empty keyword: "x" with "" gives the set {"", "x"}, which sorts
    // and joins to ";x". Keywords are not trimmed, so " a" and "a" remain two entries, the one
    // with the space sorting first.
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
    // The parse result is dereferenced unchecked, so the texts passed in must be valid RFC 3339.
    auto date = [](const char* text) { return *image_meta::parse_rfc3339(text); };
    // The local time is kept and the offset dropped: 23:10:05+08:00 stays 23:10:05 instead of
    // becoming 15:10:05 UTC. In the second case the fraction .250 is dropped as well.
    EXPECT_EQ(exif_date_time(date("2024-05-01T23:10:05+08:00")), "2024:05:01 23:10:05");
    EXPECT_EQ(exif_date_time(date("2024-05-01T01:10:05.250-03:00")), "2024:05:01 01:10:05");
}

TEST_F(ItemsImagesExif, EditsRowsThenFileThenMovesHash) {
    const std::string path = jpeg("a.jpg");
    const std::string old_hash = hash_of(path);
    const auto id = rows_.image(path, old_hash);
    // The stored JSON holds a make that the file itself lacks. That difference is what later shows
    // whether the whole stored record or only the edit reaches the file.
    ASSERT_TRUE(conn().execute(
        "UPDATE images SET keywords = 'b;a', description = 'old', exif = ? WHERE id = ?",
        {json{{"make", "Cam"}, {"keywords", "b;a"}, {"title", "t"}}.dump(), id}));
    rows_.face("/c/a", std::nullopt, old_hash);
    rows_.embedding(old_hash, "[1,0]");
    const auto album = rows_.album("a", false);
    rows_.member(album, path, old_hash);

    // Each value tests a rule. A description of spaces clears the field, and rating 7 stays 7 in
    // the column but becomes 5 stars, with percent 99, in the JSON and the file. Keywords "a;c"
    // merge with the stored "b;a" into "a;b;c", because the last argument of update_exif is false.
    const json edits = {{"description", "   "}, {"latitude", -33.5}, {"longitude", 151.25},
                        {"rating", 7},         {"keywords", "a;c"},  {"datetime_original", "2024-05-01T10:11:12+08:00"}};
    // The id is passed twice on purpose. Whatever the repeat does, the hash checks below must find
    // all rows on the hash of the file as it ends up, not on one from in between.
    all_written(Image::update_exif(conn(), {id, id}, edits_of(edits), false));

    EXPECT_TRUE(column("description", id).is_null());
    EXPECT_EQ(column("keywords", id), Value("a;b;c"));
    EXPECT_EQ(column("rating", id), Value(7));
    EXPECT_EQ(column("latitude", id), Value(-33.5));
    EXPECT_TRUE(column("location", id).is_null());
    EXPECT_EQ(column("date_time", id), Value("2024-05-01T10:11:12+08:00"));
    json stored = json::parse(*column("exif", id).text());
    SCOPED_TRACE(stored.dump());
    EXPECT_EQ(stored["make"], "Cam");
    // Indexing a non-const json object with a key it lacks adds a null, so this passes for a null
    // entry and for an absent one alike.
    EXPECT_TRUE(stored["description"].is_null());
    EXPECT_EQ(stored["rating"], 5);
    EXPECT_EQ(stored["rating_percent"], 99);
    EXPECT_EQ(stored["keywords"], "a;b;c");

    // Only the edited tags are written: the stored make is not copied into the file.
    EXPECT_EQ(tag(path, "Exif.Image.Make"), "<none>");
    EXPECT_EQ(tag(path, "Exif.Image.Rating"), "5");
    // EXIF keeps coordinates unsigned and puts the sign in a reference tag, so latitude -33.5 has
    // to come out as "S".
    EXPECT_EQ(tag(path, "Exif.GPSInfo.GPSLatitudeRef"), "S");
    EXPECT_EQ(tag(path, "Exif.Photo.DateTimeOriginal"), "2024:05:01 10:11:12");
    EXPECT_EQ(tag(path, "Exif.Image.ImageDescription"), "<none>");

    const std::string new_hash = hash_of(path);
    // Without a changed hash the checks below would pass even if no row had been moved.
    ASSERT_NE(new_hash, old_hash);
    EXPECT_EQ(column("file_hash", id), Value(new_hash));
    // These three queries need no WHERE clause, because the test inserted exactly one row into
    // each table.
    EXPECT_EQ(rows_.value("SELECT file_hash FROM faces"), Value(new_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM embeddings"), Value(new_hash));
    EXPECT_EQ(rows_.value("SELECT file_hash FROM virtual_files"), Value(new_hash));
}

// Two rows share one hash until an edit changes the bytes of one file. Faces and embeddings are
// tied to the hash alone, so they must stay on the old one for the untouched copy. Album members
// also carry a path, so only the member of the edited path moves to the new hash.
TEST_F(ItemsImagesExif, SharedContentKeepsFacesForTheOtherCopy) {
    const std::string path = jpeg("a.jpg");
    const std::string copy = (files_ / "b.jpg").string();
    // The copy has to be made before the edit, while both files still have the same bytes and
    // therefore the same hash.
    fs::copy_file(path, copy);
    const std::string old_hash = hash_of(path);
    const auto id = rows_.image(path, old_hash);
    const auto other = rows_.image(copy, old_hash);
    rows_.face("/c/a", std::nullopt, old_hash);
    rows_.embedding(old_hash, "[1,0]");
    const auto album = rows_.album("a", false);
    rows_.member(album, path, old_hash);
    rows_.member(album, copy, old_hash);

    all_written(Image::update_exif(conn(), {id}, edits_of({{"make", "Cam"}}), false));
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

TEST_F(ItemsImagesExif, UnwrittenFilesAreNamedAndTheirRowsKeepTheEdit) {
    // The explicit length 16 is needed because the literal contains zero bytes, at which a plain C
    // string would end. The literal is split before "Exif" because a hex escape takes in every hex
    // digit that follows, and E is one.
    const std::string broken = std::string(
                                   "\xFF\xD8\xFF\xE1\x7F\xFF"
                                   "Exif\0\0II*\0",
                                   16) +
                               "junk";
    tesvani::test::write_file(files_ / "broken.jpg", broken);
    tesvani::test::write_file(files_ / "anim.gif", "GIF89a\x01\0\x01\0\0\0\0;");
    const std::string heic = fixture("samplefilehub.heif");
    const std::string locked = jpeg("locked.jpg");
    // Takes away the owner's write permission, which leads to the read_only refusal expected
    // below.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read);
    const std::string locked_bytes = tesvani::test::read_file(locked);
    const std::string good = jpeg("good.jpg");
    const auto broken_id = rows_.image((files_ / "broken.jpg").string(), "H1");
    const auto gif_id = rows_.image((files_ / "anim.gif").string(), "H2");
    // gone.jpg is never created, so this row points at a missing file. The hashes "H1" to "H3" are
    // made-up labels, not hashes of content.
    const auto gone_id = rows_.image((files_ / "gone.jpg").string(), "H3");
    const auto heic_id = rows_.image(heic, hash_of(heic));
    const auto locked_id = rows_.image(locked, hash_of(locked));
    const auto good_id = rows_.image(good, hash_of(good));

    // One call mixes a writable file with five that cannot be written. The call as a whole still
    // succeeds, and each failure is reported per file in refused.
    auto done = Image::update_exif(conn(), {good_id, broken_id, gif_id, gone_id, heic_id, locked_id},
                                   edits_of({{"description", "lake"}, {"rating", 3}}), false);
    ASSERT_TRUE(done) << done.error().describe();
    EXPECT_EQ(done->written, std::vector<std::int32_t>{good_id});
    // Keyed by id so that the order of the refusals does not matter. Looking up an id that is
    // absent would add an empty entry, which then fails the comparison of its kind.
    std::map<std::int32_t, RefusedFile> refused;
    for (const auto& file : done->refused) refused[file.id] = file;
    ASSERT_EQ(refused.size(), 5u);
    const std::pair<std::int32_t, const char*> kinds[] = {
        {gif_id, "unsupported_type"}, {heic_id, "unsupported_type"}, {gone_id, "missing"},
        {locked_id, "read_only"},     {broken_id, "not_kept"}};
    for (const auto& [id, kind] : kinds) {
        SCOPED_TRACE(refused[id].path + ": " + refused[id].reason);
        EXPECT_EQ(refused[id].kind, kind);
        // What the user typed is kept in the library whatever the file does.
        EXPECT_EQ(column("description", id), Value("lake"));
        EXPECT_EQ(column("rating", id), Value(3));
        // value() with a default returns null for a missing key instead of throwing, so an edit
        // that was not stored shows up as a plain mismatch.
        EXPECT_EQ(json::parse(*column("exif", id).text()).value("description", json()), "lake");
    }
    EXPECT_EQ(refused[gif_id].reason, "不支持的文件类型");
    EXPECT_EQ(tesvani::test::read_file(files_ / "broken.jpg"), broken);
    EXPECT_EQ(tesvani::test::read_file(locked), locked_bytes);
    EXPECT_EQ(column("description", good_id), Value("lake"));
    EXPECT_EQ(tag(good, "Exif.Image.ImageDescription"), "lake");
    EXPECT_EQ(column("file_hash", good_id), Value(hash_of(good)));

    // Rebuilding from the stored metadata does not put the file's old value back.
    ASSERT_TRUE(Image::update_meta(conn()));
    // update_meta fills columns from the exif JSON, so "lake" survives only because the refused
    // edit was stored in that JSON as well as in the column.
    EXPECT_EQ(column("description", locked_id), Value("lake"));
}

TEST_F(ItemsImagesExif, EditsWithNothingForTheFileUpdateTheRowOnly) {
    const std::string path = fixture("phone_gps.jpg");
    const std::string bytes = tesvani::test::read_file(path);
    const auto id = rows_.image(path, hash_of(path));
    ASSERT_TRUE(conn().execute("UPDATE images SET description = 'old', exif = ? WHERE id = ?",
                               {json{{"make", "HMD Global"}, {"description", "old"}}.dump(), id}));
    // A row without stored metadata keeps a rating above five stars out of the file.
    const std::string plain = jpeg("plain.jpg");
    const std::string plain_bytes = tesvani::test::read_file(plain);
    const auto plain_id = rows_.image(plain, hash_of(plain));
    struct Case {
        std::int32_t id;
        json edits;
        const char* column;
        Value expected;
    };
    // The cases share two rows and run in order. The last one edits only the focal length and
    // expects the 7 stored by the case before it, so these two cannot be swapped. A latitude
    // without a longitude is not taken: the column stays null.
    const Case cases[] = {
        {id, {{"description", ""}}, "description", Value()},
        {id, {{"description", " \t "}}, "description", Value()},
        {id, {{"latitude", 10.5}}, "latitude", Value()},
        {plain_id, {{"rating", 7}}, "rating", Value(7)},
        {plain_id, {{"focal_length", 35.0}}, "rating", Value(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edits.dump());
        auto done = Image::update_exif(conn(), {c.id}, edits_of(c.edits), false);
        ASSERT_TRUE(done) << done.error().describe();
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(done->refused.empty()) << done->refused.front().reason;
        EXPECT_EQ(column(c.column, c.id), c.expected);
    }
    // Comparing bytes once after the loop covers all cases, since none of them may have written to
    // either file.
    EXPECT_EQ(tesvani::test::read_file(plain), plain_bytes);
    EXPECT_TRUE(json::parse(*column("exif", id).text())["description"].is_null());
    EXPECT_EQ(tesvani::test::read_file(path), bytes);
}

// The stored coordinates are rounded, so writing the whole stored record back would change the
// file's finer position. Only the edited description may differ between the two tag snapshots.
TEST_F(ItemsImagesExif, UneditedGpsStaysAsTheFileHasIt) {
    const std::string path = fixture("phone_gps.jpg");
    const auto id = rows_.image(path, hash_of(path));
    // The stored position is the file's, rounded as indexing keeps it.
    ASSERT_TRUE(conn().execute(
        "UPDATE images SET exif = ? WHERE id = ?",
        {json{{"make", "HMD Global"}, {"latitude", 60.1467}, {"longitude", 24.9067}}.dump(), id}));
    const json before = tesvani::test::reference_tags(path);
    // Guards the test itself: without a position in the fixture, an unchanged one would prove
    // nothing.
    ASSERT_TRUE(before.contains("GPS:GPSLatitude"));
    all_written(Image::update_exif(conn(), {id}, edits_of({{"description", "harbour"}}), false));
    const json after = tesvani::test::reference_tags(path);
    EXPECT_EQ(after.value("IFD0:ImageDescription", json()), "harbour");
    EXPECT_EQ(tesvani::test::tag_changes(before, after, {"IFD0:ImageDescription"}),
              std::vector<std::string>{});
}

TEST_F(ItemsImagesExif, FiveStarsAreWrittenAndReadBack) {
    // One row whose stored metadata the edit merges into, one with none.
    const std::string camera = fixture("phone_gps.jpg");
    const std::string plain = jpeg("plain.jpg");
    const auto camera_id = rows_.image(camera, hash_of(camera));
    const auto plain_id = rows_.image(plain, hash_of(plain));
    ASSERT_TRUE(conn().execute("UPDATE images SET exif = ? WHERE id = ?",
                               {json{{"make", "HMD Global"}, {"rating", 2}}.dump(), camera_id}));
    // Each pass starts from the rating the previous one left, and the camera row starts at 2, so
    // every value has to replace a different one in both row and file.
    for (const int stars : {5, 4, 1}) {
        SCOPED_TRACE(stars);
        all_written(Image::update_exif(conn(), {camera_id, plain_id}, edits_of({{"rating", stars}}),
                                       false));
        for (const auto& [id, path] : {std::pair{camera_id, camera}, std::pair{plain_id, plain}}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(column("rating", id), Value(stars));
            EXPECT_EQ(json::parse(*column("exif", id).text())["rating"], stars);
            auto read = image_meta::get_metadata(path);
            ASSERT_TRUE(read) << read.error().describe();
            ASSERT_TRUE(read->exif.windows);
            EXPECT_EQ(read->exif.windows->rating, static_cast<std::uint32_t>(stars));
            const json tags = tesvani::test::reference_tags(path);
            EXPECT_EQ(tags.value("IFD0:Rating", json()), stars);
            // The index is the star count: 5 stars give 99 percent, 4 give 75 and 1 gives 1.
            constexpr std::array<int, 6> percents{0, 1, 25, 50, 75, 99};
            EXPECT_EQ(tags.value("IFD0:RatingPercent", json()), percents.at(stars));
        }
    }
}

// Clearing nulls the exif JSON and the description and strips the tag from the file, but the
// date_time column keeps its value so the photo does not lose its date.
TEST_F(ItemsImagesExif, ClearEmptiesColumnsAndFileButKeepsDate) {
    const std::string path = jpeg("a.jpg");
    const auto id = rows_.image(path, hash_of(path));
    all_written(Image::update_exif(
        conn(), {id},
        edits_of(
            {{"make", "Cam"}, {"description", "d"}, {"datetime_original", "2024-05-01T10:11:12Z"}}),
        false));
    ASSERT_EQ(tag(path, "Exif.Image.Make"), "Cam");

    all_written(Image::clear_exif(conn(), {id}));
    EXPECT_TRUE(column("exif", id).is_null());
    EXPECT_TRUE(column("description", id).is_null());
    EXPECT_EQ(column("date_time", id), Value("2024-05-01T10:11:12Z"));
    EXPECT_EQ(tag(path, "Exif.Image.Make"), "<none>");
    EXPECT_EQ(column("file_hash", id), Value(hash_of(path)));
}

TEST_F(ItemsImagesExif, ReplaceKeywordsAndEmptyIdList) {
    const std::string path = jpeg("a.jpg");
    const auto id = rows_.image(path, hash_of(path));
    ASSERT_TRUE(conn().execute("UPDATE images SET keywords = 'b;a' WHERE id = ?", {id}));
    // An empty id list is a success that does nothing, unlike Image::delete_ids, which returns an
    // error for one.
    auto none = Image::update_exif(conn(), {}, edits_of({{"keywords", "x"}}), true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->written.empty() && none->refused.empty());
    // With the last argument true the new keywords replace the stored ones: "b;a" becomes "a;c",
    // where a merge would give "a;b;c".
    all_written(Image::update_exif(conn(), {id}, edits_of({{"keywords", "a;c"}}), true));
    EXPECT_EQ(column("keywords", id), Value("a;c"));
}

}  // namespace
}  // namespace tesvani::database::items::images
