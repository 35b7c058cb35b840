/*
 * Runs process_chunk on real files in a temporary photo folder and checks two results: the images
 * it returns for analysis and the rows it leaves in the images table. Most tests write pictures,
 * call the chunk helper and then read the database back. Analysis is simulated by an UPDATE on the
 * rows, after which the hash caches are reloaded so that lookups see the new state. That order
 * matters, because is_indexed and the skipping of known files are checked against rows written
 * earlier in the same test. The last tests call the batch upsert, the metadata hash and the MIME
 * lookup directly.
 */
#include "image_task/pool/common/chunk.h"

#include "database/items/images.h"
#include "image_ops/hash.h"
#include "image_ops/open.h"
#include "image_raw/image_raw.h"
#include "image_task/pool/analysed.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/index_fixture.h"
#include "utils/hash.h"
#include "utils/log_setup.h"

#include <fmt/core.h>

#include <fstream>

namespace tesvani::image_task::pool::common::preprocessing {
namespace {

namespace fs = std::filesystem;
using database::items::images::Image;

// Calls process_chunk without a surrounding pass, so each test decides itself when the hash caches
// are filled, emptied or out of date.
class PreprocessingChunk : public test::Indexing {
protected:
    // The default minimum of 144 applies unless a test passes its own; 0 lets pictures through
    // that would otherwise be dropped for their size. Paths are passed in generic form, the same
    // form the tests use to look rows up.
    std::vector<FileImage> chunk(const std::vector<fs::path>& paths, std::uint32_t min = 144) {
        std::vector<std::string> texts;
        for (const auto& p : paths) texts.push_back(p.generic_string());
        return process_chunk(texts, min);
    }
    // Marks every row of a content as analysed, as the analysis would.
    void analyse(const std::string& hash) {
        // The values only have to be non-NULL to count as finished analysis; an empty colour list
        // will do. Matching on file_hash marks all copies of one content together. Later tests
        // look for these exact values to see whether they survived or were copied.
        run("UPDATE images SET features = '[1,2]', faces = 2, ocr = 'text', quality = 0.9, rgba_hash = 'RGBA', "
            "colors = '[]' WHERE file_hash = ?",
            {hash});
    }
    // Needed after rows are changed by hand: clearing first makes the load start from empty caches
    // instead of adding to what an earlier call remembered.
    void reload_caches() {
        clear_hash_caches();
        ASSERT_TRUE(load_hash_caches(conn()));
    }
};

TEST_F(PreprocessingChunk, APhotosRecord) {
    const auto path = jpeg("2024/IMG_0001.JPG", 400, 300);
    // The metadata goes in before the chunk runs and before the expected hash is taken, since it
    // changes the bytes of the file.
    write_exif(path, {{"Exif.Image.Make", "Canon"},
                      {"Exif.Image.Model", "EOS R5"},
                      {"Exif.Image.ImageDescription", "lunch"},
                      {"Exif.Photo.DateTimeOriginal", "2021:07:04 18:30:00"},
                      {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                      {"Exif.GPSInfo.GPSLatitude", "39/1 54/1 2717/100"},
                      {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                      {"Exif.GPSInfo.GPSLongitude", "116/1 23/1 2911/100"}});
    // The second file gets no metadata, as the counterpart to the JPEG: its row must still be
    // written, with the exif column left empty.
    const auto png = photos_.path() / "b.png";
    test::write_bytes(photos_, "b.png", test::encode(test::gradient(200, 150, image_ops::PixelLayout::Rgb8), ".png"));

    auto queued = chunk({path, png});
    const auto hash = utils::hash::quick_content_hash(path);
    ASSERT_TRUE(hash);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], (FileImage{path.generic_string(), *hash}));

    auto rows = conn().query_one(
        "SELECT name, folder, size, width, height, mime, file_hash, meta_hash, date_time, description, camera, "
        "latitude, longitude, exif IS NOT NULL, features FROM images WHERE path = ?",
        {path.generic_string()});
    // The outer check is that the query worked, the inner one that a row was found; both must hold
    // before the double dereference below.
    ASSERT_TRUE(rows && *rows);
    const auto& row = **rows;
    EXPECT_EQ(*row.at(0).text(), "IMG_0001.JPG");
    EXPECT_EQ(*row.at(1).text(), (photos_.path() / "2024").generic_string());
    EXPECT_EQ(*row.at(2).integer(), static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(*row.at(3).integer(), 400);
    EXPECT_EQ(*row.at(4).integer(), 300);
    EXPECT_EQ(*row.at(5).text(), "image/jpeg");
    EXPECT_EQ(*row.at(6).text(), *hash);
    EXPECT_EQ(*row.at(7).text(), *get_meta_hash(path));
    // Only the date and time up to the seconds are compared, so whatever follows them in the
    // stored text is left open.
    EXPECT_TRUE(row.at(8).text()->starts_with("2021-07-04T18:30:00"));
    EXPECT_EQ(*row.at(9).text(), "lunch");
    EXPECT_TRUE(row.at(10).text());
    // Degrees, minutes and seconds become decimal degrees: 39 + 54/60 + 27.17/3600 is about
    // 39.9075, and 116 + 23/60 + 29.11/3600 is about 116.3914. The seconds come from the rationals
    // 2717/100 and 2911/100.
    EXPECT_NEAR(*row.at(11).number(), 39.9075, 1e-3);
    EXPECT_NEAR(*row.at(12).number(), 116.3914, 1e-3);
    EXPECT_EQ(*row.at(13).integer(), 1);
    EXPECT_TRUE(row.at(14).is_null());
    EXPECT_EQ(text("SELECT mime FROM images WHERE path = ?", {png.generic_string()}), "image/png");
    EXPECT_EQ(text("SELECT exif FROM images WHERE path = ?", {png.generic_string()}), "<none>");
}

TEST_F(PreprocessingChunk, FilesThatYieldNoRecord) {
    const auto logs = db_.dir() / "logs";
    // The log file has to be installed before the chunk runs, or the skip messages read at the end
    // of the test would not be in it.
    ASSERT_TRUE(utils::log::install_file(logs.string()));
    const auto good = jpeg("good.jpg", 300, 100);
    // The sizes probe the limits at a minimum of 144. The 300 x 100 picture passes although its
    // short side is below 144, while 300 x 71, one pixel short of half the minimum, and 143 x 143
    // are dropped.
    const auto narrow = jpeg("narrow.jpg", 300, 71);
    const auto small = jpeg("small.jpg", 143, 143);
    auto bytes = test::read_bytes(jpeg("whole.jpg"));
    // Forty bytes keep the start of a real JPEG but not its picture, so the file exists and has
    // the right extension yet cannot be read.
    bytes.resize(40);
    const auto truncated = test::write_bytes(photos_, "truncated.jpg", bytes);
    const auto fake_raw = test::write_bytes(photos_, "broken.NEF", {1, 2, 3, 4, 5, 6, 7, 8});

    auto queued = chunk({good, narrow, small, truncated, fake_raw, photos_.path() / "missing.jpg"});
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].path, good.generic_string());
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    // With no minimum every image of known size passes.
    EXPECT_EQ(chunk({narrow, small}, 0).size(), 2u);

    std::ifstream file(logs / "tesvani.log");
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Each file that cannot be read is named once, with why.
    for (const auto& path : {truncated, fake_raw, photos_.path() / "missing.jpg"}) {
        const auto named = "skipped " + path.generic_string() + ": ";
        const auto first = log.find(named);
        EXPECT_NE(first, std::string::npos) << named << "\n" << log;
        // The second search starts just after the first hit, so a repeated message would be found.
        // If the first search failed, npos + 1 wraps to 0 and this search simply covers the whole
        // log again.
        EXPECT_EQ(log.find(named, first + 1), std::string::npos) << named;
    }
}

TEST_F(PreprocessingChunk, EveryFormatTheDecoderOpensIsRecorded) {
    // The scan settings may list any format the thumbnail decoder opens; each gets its row.
    struct Case {
        const char* suffix;
        const char* mime;
    };
    const Case cases[] = {{".bmp", "image/bmp"}, {".ico", "image/x-icon"}, {".exr", "image/x-exr"},
                          {".dds", "image/vnd.ms-dds"}, {".tif", "image/tiff"}, {".gif", "image/gif"},
                          {".webp", "image/webp"}};
    std::vector<fs::path> paths;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        const auto path = test::write_bytes(photos_, fmt::format("format{}", c.suffix),
                                            test::encode(test::gradient(200, 160, image_ops::PixelLayout::Rgb8), c.suffix));
        // Opening the file directly first separates the causes of a failure: if a format cannot be
        // decoded at all, the test stops here and not at the row checks.
        auto decoded = image_ops::image_open(path);
        ASSERT_TRUE(decoded) << decoded.error().describe();
        EXPECT_EQ(decoded->width, 200u);
        paths.push_back(path);
    }
    // At 200 x 160 the pictures clear the default minimum, so a missing entry cannot be put down
    // to size.
    EXPECT_EQ(chunk(paths).size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].suffix);
        auto row = conn().query_one("SELECT width, height, mime FROM images WHERE path = ?", {paths[i].generic_string()});
        ASSERT_TRUE(row && *row);
        // Comparing the optional itself with the number makes an empty column fail the check
        // without dereferencing it.
        EXPECT_EQ((*row)->at(0).integer(), 200);
        EXPECT_EQ((*row)->at(1).integer(), 160);
        ASSERT_TRUE((*row)->at(2).text());
        EXPECT_EQ(*(*row)->at(2).text(), cases[i].mime);
    }
}

TEST_F(PreprocessingChunk, ReadersKeepTheOrderOfTheFiles) {
    std::vector<std::string> texts;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        // The last argument differs for each file, so the twelve pictures do not share one
        // content.
        const auto good = jpeg("r" + std::to_string(i) + ".jpg", 200, 150, static_cast<std::uint8_t>(i));
        texts.push_back(good.generic_string());
        expected.push_back(good.generic_string());
        // Files without a record between them must not shift the others.
        if (i % 4 == 0) texts.push_back(jpeg("s" + std::to_string(i) + ".jpg", 100, 100).generic_string());
    }
    // One reader, fewer readers than files, and more readers than the 15 files given: 12 good ones
    // plus small ones at i = 0, 4 and 8.
    for (const std::size_t readers : {1U, 3U, 32U}) {
        SCOPED_TRACE(readers);
        std::vector<std::string> queued;
        for (const auto& image : process_chunk(texts, 144, readers)) queued.push_back(image.path);
        EXPECT_EQ(queued, expected);
        // The second and third rounds meet rows that already exist. They are queued again because
        // nothing analysed them, and the count stays at 12 because a path keeps its one row.
        EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 12);
    }
}

TEST_F(PreprocessingChunk, KnownFilesAreSkippedAndChangedOnesUpdated) {
    const auto path = jpeg("a.jpg");
    ASSERT_EQ(chunk({path}).size(), 1u);
    const auto first = text("SELECT file_hash FROM images");
    analyse(first);
    // These columns are filled so that the update further down can show which of them outlive a
    // change of the file's content.
    run("UPDATE images SET rating = 4, keywords = 'k', tags = 't', color_features = '[1]', deleted_at = "
        "'2024-01-01T00:00:00Z'");

    // Analysed since the caches were loaded: found through its metadata hash.
    clear_hash_caches();
    EXPECT_TRUE(chunk({path}).empty());
    // Unchanged and analysed: known by its metadata hash, which stays the same from pass to pass.
    reload_caches();
    EXPECT_TRUE(is_indexed(path)->known);
    EXPECT_TRUE(chunk({path}).empty());

    // Changed in place: the row of the path is updated and its analysis cleared.
    jpeg("a.jpg", 640, 480, 77);
    // The reloaded caches still describe the old content, as the row has not been touched yet;
    // that is why the path now counts as unknown.
    reload_caches();
    EXPECT_FALSE(is_indexed(path)->known);
    ASSERT_EQ(chunk({path}).size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    auto row = conn().query_one(
        "SELECT width, file_hash <> ?, features, faces, ocr, quality, rating, keywords, tags, color_features, "
        "deleted_at FROM images",
        {first});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(*(*row)->at(0).integer(), 640);
    EXPECT_EQ(*(*row)->at(1).integer(), 1);
    // Columns 2 to 5 are features, faces, ocr and quality, which described the old picture.
    // Columns 6 to 10, from the rating to the deletion time, must be kept.
    for (int i = 2; i <= 5; ++i) EXPECT_TRUE((*row)->at(i).is_null()) << i;
    EXPECT_EQ(*(*row)->at(6).integer(), 4);
    EXPECT_EQ(*(*row)->at(7).text(), "k");
    EXPECT_EQ(*(*row)->at(8).text(), "t");
    EXPECT_EQ(*(*row)->at(9).text(), "[1]");
    EXPECT_TRUE((*row)->at(10).text());
}

// A library analysed by an earlier version: its stored content and pixel hashes are what this one
// computes for the same file, so a pass finds nothing due again even where the metadata hash no
// longer matches (the file was copied back, its times changed).
TEST_F(PreprocessingChunk, ALibraryAnalysedBeforeFindsNothingDueAgain) {
    // A 4 x 4 RGB PNG, byte for byte, and the hashes an earlier version stored for it.
    const std::vector<std::uint8_t> png = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x02, 0x00, 0x00, 0x00, 0x26, 0x93, 0x09, 0x29, 0x00,
        0x00, 0x00, 0x3b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x05, 0xc1, 0xa1, 0x01, 0xc0, 0x20, 0x00, 0x03,
        0xc1, 0x1f, 0x2c, 0x0b, 0x75, 0x83, 0x18, 0x74, 0x75, 0x35, 0x1a, 0x8d, 0x89, 0xa9, 0x46, 0xa3, 0xd1,
        0xd5, 0x1d, 0x02, 0xee, 0x80, 0x2d, 0x3e, 0x33, 0x42, 0x03, 0xfd, 0xd2, 0xb4, 0x7a, 0xf4, 0x80, 0x97,
        0xfc, 0xda, 0x35, 0x2e, 0x90, 0xa1, 0x34, 0xe7, 0x4e, 0xae, 0x03, 0x14, 0x0a, 0x16, 0x81, 0x80, 0xf5,
        0xd0, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // Both hashes are literals, so a change to either hash function fails here. Computing the
    // expected values in the test would let such a change pass unnoticed.
    const std::string stored_file_hash = "18BACD934C1FF2B7";
    const std::string stored_rgba_hash = "93B546265C3B1A00";
    const auto path = test::write_bytes(photos_, "old.png", png);

    EXPECT_EQ(*utils::hash::quick_content_hash(path), stored_file_hash);
    auto decoded = image_ops::image_open(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(image_ops::image_hash(*decoded), stored_rgba_hash);

    // The metadata hash 'STALE' cannot match, which leaves the content hash as the way to
    // recognise the file. Zero faces and an empty ocr text are finished results, unlike NULL.
    run("INSERT INTO images (name, path, folder, size, mime, file_hash, meta_hash, rgba_hash, features, faces, "
        "ocr, quality, colors, created_at) VALUES ('old.png', ?, ?, 116, 'image/png', ?, 'STALE', ?, '[1,2]', 0, "
        "'', 0.9, '[]', '2024-01-01T00:00:00Z')",
        {path.generic_string(), photos_.path().generic_string(), stored_file_hash, stored_rgba_hash});
    reload_caches();
    EXPECT_TRUE(is_indexed(path)->known);
    // The minimum must be 0: a 4 x 4 picture would be dropped for its size at 144, and the empty
    // result would then prove nothing about recognition.
    EXPECT_TRUE(chunk({path}, 0).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
}

TEST_F(PreprocessingChunk, MovedFilesAndCopiesOfAnalysedContent) {
    const auto original = jpeg("a.jpg");
    ASSERT_EQ(chunk({original}).size(), 1u);
    const auto hash = text("SELECT file_hash FROM images");
    analyse(hash);
    reload_caches();

    // A copy elsewhere gets a row of its own with the analysis of its content.
    fs::create_directories(photos_.path() / "copies");
    // The copy has to be made before the rename, which takes the original path away.
    fs::copy_file(original, photos_.path() / "copies" / "a.jpg");
    // A move leaves the old row for the removal of missing files.
    fs::rename(original, photos_.path() / "moved.jpg");
    auto queued = chunk({photos_.path() / "copies" / "a.jpg", photos_.path() / "moved.jpg"});
    // Both paths are returned although they share one hash and that content is analysed; equal
    // content is not merged at this level.
    EXPECT_EQ(queued.size(), 2u);
    // The three rows are the copy, the moved file and the old path, whose file no longer exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE file_hash = ?", {hash}), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE features = '[1,2]' AND faces = 2 AND ocr = 'text' AND "
                    "rgba_hash = 'RGBA'"),
              3);
}

// A photo read again (a model that appeared made it pending) keeps the results of the other
// steps and the description stored for its content.
TEST_F(PreprocessingChunk, ReadingAPhotoAgainKeepsWhatWasStoredForItsContent) {
    const auto path = jpeg("a.jpg");
    ASSERT_EQ(chunk({path}).size(), 1u);
    analyse(text("SELECT file_hash FROM images"));
    // A NULL in colors alone makes the photo due again, while the other results stay in place. The
    // description stands for text that rereading the file must not replace.
    run("UPDATE images SET colors = NULL, description = 'mine'");
    reload_caches();
    chunk({path});
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE features = '[1,2]' AND faces = 2 AND ocr = 'text' AND "
                    "quality = 0.9 AND description = 'mine'"),
              1);
}

TEST_F(PreprocessingChunk, UpsertsKeepTheWholeByteCountAndWriteAllOrNothing) {
    Image big;
    big.name = "big.nef";
    big.path = "/p/big.nef";
    big.folder = "/p";
    // This is 4294967396, just above the 32-bit range; a size cut to 32 bits would come back as
    // 100. Starting from a 64-bit 4 keeps the shift itself from overflowing.
    big.size = (std::int64_t{4} << 30) + 100;
    big.mime = "image/x-nikon-nef";
    big.file_hash = "H";
    ASSERT_TRUE(Image::upserts(conn(), {big}, analysed::condition_now));
    EXPECT_EQ(count("SELECT size FROM images"), (std::int64_t{4} << 30) + 100);
    auto lease = conn().acquire();
    auto rows = database::items::images::find_rows(*lease, " WHERE path = '/p/big.nef'", {});
    ASSERT_TRUE(rows) << rows.error().describe();
    EXPECT_EQ(Image::from_model(rows->front()).size, (std::int64_t{4} << 30) + 100);

    Image other = big;
    other.path = "/p/other.nef";
    Image bad = big;
    bad.path = "/p/third.nef";
    // One failing row fails the whole chunk.
    run("CREATE TRIGGER fail BEFORE INSERT ON images WHEN NEW.path = '/p/third.nef' BEGIN SELECT RAISE(ABORT, 'no'); END");
    // The acceptable row comes first in the list, so it would already be in the table when the
    // trigger aborts the second. A count still at 1 shows that it was rolled back too.
    EXPECT_FALSE(Image::upserts(conn(), {other, bad}, analysed::condition_now));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    // An empty list is a success, not an error.
    EXPECT_TRUE(Image::upserts(conn(), {}, analysed::condition_now));
}

TEST_F(PreprocessingChunk, MetadataHashAndMimeTypes) {
    const auto path = jpeg("a.jpg");
    auto first = get_meta_hash(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 16u);
    EXPECT_EQ(*get_meta_hash(path), *first);
    // Only the modification time changes, not the content, so the different hash shows that the
    // time is part of it. A file that does not exist yields no hash.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
    EXPECT_NE(*get_meta_hash(path), *first);
    EXPECT_FALSE(get_meta_hash(photos_.path() / "missing.jpg"));

    struct Case {
        const char* extension;
        const char* mime;
    };
    // Extensions are given without the dot and in either case. An empty or unknown one falls back
    // to the general binary type.
    const Case cases[] = {{"jpg", "image/jpeg"},         {"JPEG", "image/jpeg"},
                          {"png", "image/png"},          {"NEF", "image/x-nikon-nef"},
                          {"dcr", "image/x-kodak-dcr"}, {"srf", "image/x-sony-srf"},
                          {"erf", "image/x-epson-erf"}, {"3fr", "image/x-hasselblad-3fr"},
                          {"tiff", "image/tiff"},
                          {"", "application/octet-stream"},  {"unknown", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(mime_of(c.extension), c.mime) << c.extension;
    // A filter on "image/" finds every camera raw file the scan accepts.
    for (const auto& extension : image_raw::supported_formats()) {
        EXPECT_TRUE(mime_of(extension).starts_with("image/")) << extension << ": " << mime_of(extension);
    }
}

}  // namespace
}  // namespace tesvani::image_task::pool::common::preprocessing
