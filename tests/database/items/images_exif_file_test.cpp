/*
 * Exercises EXIF writing on two levels: pure value and byte-block helpers, and whole files on
 * disk. The plain tests call the rational, format-detection and TIFF-block functions directly on
 * memory. The fixture tests draw a small image in a temporary folder, write or clear tags, then
 * reopen the file with Exiv2 or a second reader and compare what is stored. They also check what
 * must not change: unrelated tags, refused files, links, mode, owner and the number of files in
 * the folder. Images can only be drawn after the suite setup has started the image library.
 */
#include "database/items/images_exif_file.h"

#include "database/items/images_exif_tiff.h"

#include "image_ops/init.h"
#include "support/reference_tags.h"
#include "support/temp_dir.h"
#include "utils/hash.h"

#include <gtest/gtest.h>
#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace tesvani::database::items::images {
namespace {

namespace fs = std::filesystem;

class ItemsImagesExifFile : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(image_ops::init()); }

    // The encoder is picked from the suffix of the name, so "p.png" and "w.webp" come out as
    // different containers. The picture carries no EXIF tags set by the test.
    fs::path make_image(const std::string& name) {
        const fs::path path = dir_ / name;
        vips::VImage::black(16, 12, vips::VImage::option()->set("bands", 3))
            .write_to_file(path.c_str());
        return path;
    }

    // Opens the file afresh on every call, so a check sees what is on disk and not a cached state.
    // The tag set is returned by value and outlives the image object it came from.
    static Exiv2::ExifData read_exif(const fs::path& path) {
        auto image = Exiv2::ImageFactory::open(path.string());
        image->readMetadata();
        return image->exifData();
    }

    static std::vector<std::uint8_t> raw_bytes(const Exiv2::ExifData& exif, std::uint16_t tag) {
        auto it = exif.findKey(Exiv2::ExifKey(tag, "Image"));
        // A missing tag gives an empty vector, so comparing it with expected bytes fails instead
        // of dereferencing end(). Sizes matter too: a rating of 4 stored as a two-byte number
        // would give {4, 0} and not match {4}.
        if (it == exif.end()) return {};
        std::vector<std::uint8_t> out(static_cast<std::size_t>(it->size()));
        it->copy(out.data(), Exiv2::littleEndian);
        return out;
    }

    // Files in the folder other than the given ones: left-over temporary copies.
    std::size_t file_count() const {
        // Counts each direct entry, including subfolders and symlinks, without descending. With
        // one image and no leftovers the result is 1.
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++n;
        return n;
    }

    // GoogleTest builds a new fixture object for each test, and the counts from file_count() rely
    // on the folder starting empty.
    test::TempDir dir_;
};

TEST(ItemsImagesExifValues, GpsRationalsRoundSecondsWithoutCarry) {
    struct Case {
        const char* name;
        double value;
        std::vector<Rational> expected;
    };
    // The sign is dropped here, since the hemisphere letter carries it: -33.5 becomes 33, 30 and
    // 0/100. In "no carry", 59.9996 seconds round to 6000 hundredths and stay as 60.00 seconds;
    // the minutes remain 59. In "hundredths", 1.25 seconds become 125/100.
    const Case cases[] = {
        {"south", -33.5, {{33, 1}, {30, 1}, {0, 100}}},
        {"east", 151.25, {{151, 1}, {15, 1}, {0, 100}}},
        {"no carry", 10 + 59.0 / 60 + 59.9996 / 3600, {{10, 1}, {59, 1}, {6000, 100}}},
        {"hundredths", 1 + 1.0 / 60 + 1.25 / 3600, {{1, 1}, {1, 1}, {125, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gps_rationals(c.value), c.expected);
    }
}

TEST(ItemsImagesExifValues, DetectsFormatFromFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected;
    };
    // Samples with zero bytes pass an explicit length, because building a string from a bare
    // literal stops at the first zero. The heic literal is split after \x18 because the following
    // "f" is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"jpeg", "\xFF\xD8\xFF\xE0", "jpeg"},
        {"png", "\x89PNG\r\n\x1A\n", "png"},
        {"tiff", std::string("II*\0", 4), "tiff"},
        {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
        {"gif", "GIF89a", "gif"},
        {"heic", std::string("\0\0\0\x18" "ftypheic", 12), "heif"},
        {"empty", "", std::nullopt},
        {"text", "hello world", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(detect_format({data, c.bytes.size()}), c.expected);
    }
}

TEST(ItemsImagesExifValues, InPlaceEditorMovesOnlyWhatItEdits) {
    using tiff::Dir;
    // Appends the terminating zero that EXIF counts as part of an ASCII value, which is why "lake"
    // is later expected as five bytes.
    auto text = [](Dir dir, std::uint16_t tag, std::string value) {
        std::vector<std::uint8_t> bytes(value.begin(), value.end());
        bytes.push_back(0);
        return tiff::TagChange{dir, tag, tiff::ASCII, bytes, {}};
    };
    // Hands back the unchanged block when an edit fails, so the later steps still have valid bytes
    // to work on. A fatal ASSERT cannot be used here because the lambda returns a value.
    auto edit = [](const std::string& block, std::vector<tiff::TagChange> changes) {
        // A JPEG segment length is at most 65535 and includes its own 2 bytes; the "Exif" marker
        // with its two zeros takes 6 more, which leaves 65527 for the block.
        auto done = tiff::edit(block, changes, 65527);
        EXPECT_TRUE(done) << done.error().describe();
        return done ? *done : block;
    };
    // Both byte orders; the second block is big-endian, as many cameras write.
    for (const std::string& empty : {tiff::empty_block(), std::string("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14)}) {
        // The first two letters of a TIFF block name its byte order. The big-endian sample is a
        // complete empty block: an 8-byte header pointing to offset 8, a 2-byte entry count of
        // zero and a 4-byte zero for "no next directory", 14 bytes in all.
        SCOPED_TRACE(empty.substr(0, 2));
        const std::string described = edit(empty, {text(Dir::ifd0, 0x010E, "a long description")});
        EXPECT_EQ(tiff::value_of(described, Dir::ifd0, 0x010E), std::string("a long description\0", 19));

        // A shorter text takes the old room: nothing moves and the block keeps its size.
        const std::string shorter = edit(described, {text(Dir::ifd0, 0x010E, "lake")});
        // "lake" with its zero is 5 bytes, too long for the 4 bytes inside a directory entry, so
        // it must reuse the 19-byte room of the old description.
        EXPECT_EQ(shorter.size(), described.size());
        EXPECT_EQ(tiff::value_of(shorter, Dir::ifd0, 0x010E), std::string("lake\0", 5));

        // A new directory and a grown value go after the data; what was there stays in place.
        const std::string dated = edit(shorter, {text(Dir::exif, 0x9003, "2021:03:04 05:06:07"),
                                                 text(Dir::exif, 0x9291, "25"),
                                                 {Dir::gps, 0x0002, tiff::RATIONAL, {}, {33, 1, 30, 1, 0, 100}}});
        // Skips the 8-byte header, whose last 4 bytes point to the first directory. That directory
        // needs new entries for the EXIF and GPS directories, so a larger copy goes at the end and
        // the pointer moves to it.
        EXPECT_EQ(dated.substr(0, shorter.size()).substr(8), shorter.substr(8))
            << "only the header's pointer may change before the old end";
        EXPECT_EQ(tiff::value_of(dated, Dir::exif, 0x9003), std::string("2021:03:04 05:06:07\0", 20));
        EXPECT_EQ(tiff::value_of(dated, Dir::ifd0, 0x010E), std::string("lake\0", 5));
        ASSERT_TRUE(tiff::value_of(dated, Dir::gps, 0x0002));
        // Three rationals of two 4-byte integers each: 3 * 2 * 4 = 24 bytes.
        EXPECT_EQ(tiff::value_of(dated, Dir::gps, 0x0002)->size(), 24u);

        // Taking an entry out leaves its directory in place.
        const std::string without = edit(dated, {{Dir::exif, 0x9291, tiff::ASCII, {}, {}, true}});
        // The last value in the change, true, asks for removal. The entry can no longer be looked
        // up, but the block does not shrink.
        EXPECT_EQ(without.size(), dated.size());
        EXPECT_FALSE(tiff::value_of(without, Dir::exif, 0x9291));
        EXPECT_EQ(tiff::value_of(without, Dir::exif, 0x9003), tiff::value_of(dated, Dir::exif, 0x9003));

        // More than a JPEG's EXIF block holds is refused.
        auto big = tiff::edit(described, {{Dir::ifd0, 0x9C9C, tiff::BYTE, std::vector<std::uint8_t>(70000, 'x'), {}}}, 65527);
        // 70000 bytes exceed the limit on their own. The check is fatal because error() may only
        // be read from a failed result.
        ASSERT_FALSE(big);
        EXPECT_NE(big.error().describe().find("64 KB"), std::string::npos);
    }
    // The header points to offset 0x40, which is 64, in a block of 8 bytes. The edit must report
    // an error instead of following it.
    EXPECT_FALSE(tiff::edit(std::string("II*\0\x40\0\0\0", 8), {text(Dir::ifd0, 0x010E, "x")}, 65527))
        << "a directory outside the block";
}

TEST_F(ItemsImagesExifFile, WritesTagsIntoJpegAndKeepsOthers) {
    const fs::path path = make_image("a.jpg");
    // The first write plants a maker and a rating. The second leaves the maker unset and changes
    // the rating, so Make must survive while 2 becomes 4.
    ExifTags first;
    first.make = "Maker";
    first.rating = 2;
    ASSERT_TRUE(write_exif_tags(path, first));

    ExifTags tags;
    tags.description = "a lake";
    tags.position = TagPosition{-33.5, 151.25};
    tags.datetime_original = "2024:05:01 10:11:12";
    tags.model = "M1";
    tags.rating = 4;
    tags.title = "ab";
    tags.keywords = "x;y";
    ASSERT_TRUE(write_exif_tags(path, tags));

    const Exiv2::ExifData exif = read_exif(path);
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Make"))->toString(), "Maker");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Model"))->toString(), "M1");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"))->toString(), "a lake");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"))->toString(),
              "2024:05:01 10:11:12");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"))->toString(),
              "33/1 30/1 0/100");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitudeRef"))->toString(), "S");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"))->toString(),
              "151/1 15/1 0/100");
    EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitudeRef"))->toString(), "E");
    EXPECT_EQ(raw_bytes(exif, 0x4746), std::vector<std::uint8_t>{4});
    EXPECT_EQ(raw_bytes(exif, 0x4749), std::vector<std::uint8_t>{75});
    // The title is stored as two little-endian bytes per character, so "ab" becomes 61 00 62 00,
    // and no terminating zero is expected.
    EXPECT_EQ(raw_bytes(exif, 0x9C9B), (std::vector<std::uint8_t>{0x61, 0, 0x62, 0}));
    EXPECT_EQ(raw_bytes(exif, 0x9C9E), (std::vector<std::uint8_t>{'x', 0, ';', 0, 'y', 0}));
    EXPECT_EQ(file_count(), 1u);
}

TEST_F(ItemsImagesExifFile, RatingsAreTheStarsWithTheirCommonPercent) {
    struct Case {
        std::uint32_t stars;
        std::uint8_t percent;
    };
    // The percent is not proportional to the stars: 1 star gives 1 and 5 stars give 99. Zero stars
    // is a real value that must be written as a byte, not left out. The cases share one file, so
    // each overwrites the last, and five must stay last for the check after the loop.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 25}, {3, 50}, {4, 75}, {5, 99}};
    const fs::path path = make_image("r.jpg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stars);
        ExifTags tags;
        tags.rating = c.stars;
        ASSERT_TRUE(write_exif_tags(path, tags));
        const Exiv2::ExifData exif = read_exif(path);
        EXPECT_EQ(raw_bytes(exif, 0x4746),
                  std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.stars)});
        EXPECT_EQ(raw_bytes(exif, 0x4749), std::vector<std::uint8_t>{c.percent});
    }
    // Above five stars nothing is written: the file keeps its rating.
    ExifTags tags;
    tags.rating = 6;
    // An ignored rating still counts as success, so callers get no error for it.
    ASSERT_TRUE(write_exif_tags(path, tags));
    EXPECT_EQ(raw_bytes(read_exif(path), 0x4746), std::vector<std::uint8_t>{5});
}

TEST_F(ItemsImagesExifFile, GpsIsWrittenInTheStandardForm) {
    const fs::path path = make_image("g.jpg");
    ExifTags tags;
    tags.position = TagPosition{-33.5, 151.25};
    ASSERT_TRUE(write_exif_tags(path, tags));
    const Exiv2::ExifData exif = read_exif(path);
    for (const char* key : {"Exif.GPSInfo.GPSLatitudeRef", "Exif.GPSInfo.GPSLongitudeRef"}) {
        SCOPED_TRACE(key);
        auto it = exif.findKey(Exiv2::ExifKey(key));
        ASSERT_NE(it, exif.end());
        EXPECT_EQ(it->count(), 2) << "one letter and its terminating zero";
    }
    auto version = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSVersionID"));
    ASSERT_NE(version, exif.end());
    EXPECT_EQ(version->toString(), "2 3 0 0");
    // A second reader combines the rationals with the hemisphere letters: S and 33 + 30/60 give
    // -33.5. Both numbers are exact in binary, so plain equality works. A missing key yields a
    // null value and fails the comparison.
    const auto tags_read = test::reference_tags(path);
    EXPECT_EQ(tags_read.value("Composite:GPSLatitude", nlohmann::json()), -33.5);
    EXPECT_EQ(tags_read.value("Composite:GPSLongitude", nlohmann::json()), 151.25);
}

TEST_F(ItemsImagesExifFile, WritesPngAndWebp) {
    for (const char* name : {"p.png", "w.webp", "t.tif"}) {
        SCOPED_TRACE(name);
        const fs::path path = make_image(name);
        ExifTags tags;
        tags.description = "here";
        ASSERT_TRUE(write_exif_tags(path, tags));
        const Exiv2::ExifData exif = read_exif(path);
        auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageDescription"));
        ASSERT_NE(it, exif.end());
        EXPECT_EQ(it->toString(), "here");
    }
}

TEST_F(ItemsImagesExifFile, RefusedFilesStayByteIdentical) {
    struct Case {
        const char* name;
        std::string content;
        const char* root_cause;
    };
    // The first three cases compare the exact root cause, so rewording those messages breaks this
    // test; a null root_cause accepts any error. The broken JPEG announces a segment of 0x7FFF =
    // 32767 bytes in a file of 20. A ".jpg" name is not enough for text.jpg, as the content
    // decides.
    const Case cases[] = {
        {"empty.jpg", "", "无法获取文件类型名称"},
        {"text.jpg", "just text", "无法获取文件类型名称"},
        {"anim.gif", "GIF89a\x01\0\x01\0\0\0\0;", "不支持的文件类型"},
        // A JPEG whose first segment claims more bytes than the file has: its metadata cannot
        // be read, and starting from an empty tag set would wipe it.
        {"broken.jpg", std::string("\xFF\xD8\xFF\xE1\x7F\xFF" "Exif\0\0II*\0", 16) + "junk", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        test::write_file(path, c.content);
        ExifTags tags;
        tags.description = "x";
        auto r = write_exif_tags(path, tags);
        ASSERT_FALSE(r);
        if (c.root_cause != nullptr) {
            EXPECT_EQ(r.error().root_cause(), c.root_cause);
        }
        EXPECT_EQ(test::read_file(path), c.content);
    }
    EXPECT_EQ(file_count(), std::size(cases));
}

std::string tag_text(const Exiv2::ExifData& exif, const char* key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string("<none>") : it->toString();
}

TEST_F(ItemsImagesExifFile, WritesThroughLinksIntoTheRealFile) {
    const fs::path real = make_image("real.jpg");
    // Mode 0640 differs from the 0644 a new file gets under the common umask, so a replacement
    // that forgets to copy the mode shows up.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directories(dir_ / "links");
    fs::create_symlink(real, dir_ / "links" / "soft.jpg");
    fs::create_hard_link(real, dir_ / "links" / "hard.jpg");
    // Owned by someone else where we may give it away (as root), so that keeping it shows.
    (void)::chown(real.c_str(), 4321, 4321);
    struct stat before {};
    // Taken after the mode, links and owner are set. Later checks compare with this snapshot, so
    // they hold whether or not the change of owner was permitted.
    ASSERT_EQ(::stat(real.c_str(), &before), 0);

    const std::pair<const char*, std::string> writers[] = {{"through the symlink", "soft.jpg"},
                                                           {"through the hard link", "hard.jpg"}};
    for (const auto& [name, link] : writers) {
        SCOPED_TRACE(name);
        ExifTags tags;
        // Each round stores its own link name as the model, so a value left from the round before
        // cannot pass. All three paths must then show it.
        tags.model = link;
        ASSERT_TRUE(write_exif_tags(dir_ / "links" / link, tags));
        EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "soft.jpg"));
        for (const auto& path : {real, dir_ / "links" / "soft.jpg", dir_ / "links" / "hard.jpg"}) {
            EXPECT_EQ(tag_text(read_exif(path), "Exif.Image.Model"), link) << path;
        }
        struct stat after {};
        ASSERT_EQ(::stat(real.c_str(), &after), 0);
        // Renaming a new file over the old name would drop the count to 1 and leave hard.jpg with
        // the old content, so a file with several names has to be rewritten in place.
        EXPECT_EQ(after.st_nlink, 2u);  // the hard link still names the same file
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
    }
    // With one name left, the file is replaced whole and must still keep its owner.
    fs::remove(dir_ / "links" / "hard.jpg");
    ExifTags tags;
    tags.make = "single";
    ASSERT_TRUE(write_exif_tags(dir_ / "links" / "soft.jpg", tags));
    struct stat single {};
    ASSERT_EQ(::stat(real.c_str(), &single), 0);
    EXPECT_EQ(tag_text(read_exif(real), "Exif.Image.Make"), "single");
    EXPECT_EQ(single.st_mode, before.st_mode);
    EXPECT_EQ(single.st_uid, before.st_uid);
    EXPECT_EQ(single.st_gid, before.st_gid);
    // No temporary copy is left beside the real file or the links.
    EXPECT_EQ(file_count(), 2u);
    // Only soft.jpg may remain here. The count of 2 above is real.jpg plus the links folder
    // itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "links"), fs::directory_iterator()), 1);
}

TEST_F(ItemsImagesExifFile, ConcurrentWritersOfOneFileKeepEveryTag) {
    const fs::path path = make_image("shared.jpg");
    // Two writers use this second path to the same file. A lock keyed on the path as given would
    // let them overlap, and whichever saved last would drop the tag the other had just added.
    fs::create_symlink(path, dir_ / "alias.jpg");
    std::vector<std::string> failures;
    std::mutex mutex;
    {
        std::vector<std::jthread> writers;
        const std::pair<fs::path, std::function<void(ExifTags&)>> edits[] = {
            {path, [](ExifTags& t) { t.make = "Maker"; }},
            {dir_ / "alias.jpg", [](ExifTags& t) { t.model = "Model"; }},
            {path, [](ExifTags& t) { t.description = "Lake"; }},
            {dir_ / "alias.jpg", [](ExifTags& t) { t.author = "Me"; }},
        };
        for (const auto& [target, edit] : edits) {
            // Copies target and edit into the thread. The edits array is declared after writers
            // and so is destroyed before the threads are joined; a reference into it could dangle.
            writers.emplace_back([&, target, edit] {
                ExifTags tags;
                edit(tags);
                if (auto r = write_exif_tags(target, tags); !r) {
                    std::scoped_lock lock(mutex);
                    failures.push_back(r.error().describe());
                }
            });
        }
    }
    // The inner block has ended, so the jthreads are joined and the list can be read without the
    // mutex. The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    const auto exif = read_exif(path);
    EXPECT_EQ(tag_text(exif, "Exif.Image.Make"), "Maker");
    EXPECT_EQ(tag_text(exif, "Exif.Image.Model"), "Model");
    EXPECT_EQ(tag_text(exif, "Exif.Image.ImageDescription"), "Lake");
    EXPECT_FALSE(raw_bytes(exif, 0x9C9D).empty());
}

TEST_F(ItemsImagesExifFile, NamesAtTheLengthLimitStillWork) {
    // 251 + 4 = 255 bytes, the longest file name common Linux file systems accept. A temporary
    // name made by appending to this one would be refused.
    const fs::path path = make_image(std::string(251, 'n') + ".jpg");
    ExifTags tags;
    tags.model = "long";
    ASSERT_TRUE(write_exif_tags(path, tags)) ;
    EXPECT_EQ(tag_text(read_exif(path), "Exif.Image.Model"), "long");
    EXPECT_EQ(file_count(), 1u);
}

TEST_F(ItemsImagesExifFile, ClearKeepsHowThePhotoLooks) {
    const fs::path path = dir_ / "o.jpg";
    // Works on a copy, because the tags are written and cleared in place and the fixture must stay
    // as it is.
    fs::copy_file(test::camera_fixture("orientation6_icc.jpg"), path);
    ExifTags tags;
    tags.make = "Maker";
    tags.title = "t";
    ASSERT_TRUE(write_exif_tags(path, tags));
    const auto before = test::reference_tags(path);
    // Without orientation 6 to begin with, the check after clearing would prove nothing.
    ASSERT_EQ(before.value("IFD0:Orientation", nlohmann::json()), 6);
    ASSERT_TRUE(clear_exif_tags(path));
    const auto after = test::reference_tags(path);
    EXPECT_EQ(after.value("IFD0:Orientation", nlohmann::json()), 6);
    EXPECT_FALSE(after.contains("IFD0:Make"));
    EXPECT_FALSE(after.contains("IFD0:XPTitle"));
    // The colour profile (and every block that is not EXIF) is exactly as it was.
    std::size_t profile_tags = 0;
    for (const auto& [key, value] : before.items()) {
        // rfind(prefix, 0) == 0 tests whether the key starts with the prefix. These groups hold
        // EXIF tags or values derived from the file, which may change when tags are cleared; "IFD"
        // does not cover "ExifIFD:", hence its own test.
        if (key.rfind("IFD", 0) == 0 || key.rfind("ExifIFD:", 0) == 0 ||
            key.rfind("Composite:", 0) == 0 || key.rfind("File:", 0) == 0 ||
            key.rfind("InteropIFD:", 0) == 0) {
            continue;
        }
        profile_tags += key.rfind("ICC", 0) == 0 ? 1 : 0;
        EXPECT_EQ(after.value(key, nlohmann::json()), value) << key;
    }
    // Keeps the loop from passing emptily: the fixture must really have had a colour profile to
    // compare.
    EXPECT_GT(profile_tags, 10u);
    // libvips decodes lazily, so opening alone proves little; the average forces all pixels to be
    // read.
    EXPECT_NO_THROW(vips::VImage::new_from_file(path.c_str()).avg());
    EXPECT_EQ(file_count(), 1u);
}

TEST_F(ItemsImagesExifFile, ContentHashLeavesPathOut) {
    std::string big(300 * 1024, 'a');
    // Breaks up the run of equal letters with the low byte of the index, for example 259 gives 3,
    // so that hashing the wrong stretch of the file is likely to show.
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
    for (const std::string& content : {std::string("small"), big}) {
        SCOPED_TRACE(content.size());
        test::write_file(dir_ / "one.bin", content);
        test::write_file(dir_ / "two.bin", content);
        auto one = content_hash(dir_ / "one.bin");
        auto two = content_hash(dir_ / "two.bin");
        ASSERT_TRUE(one);
        ASSERT_TRUE(two);
        EXPECT_EQ(*one, *two);
        const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
        // The file's hash must equal the hash of the same bytes in memory, for a tiny file and for
        // one of 300 KB.
        EXPECT_EQ(*one, utils::hash::quick_hash({data, content.size()}));
    }
    EXPECT_FALSE(content_hash(dir_ / "none.bin"));
}

}  // namespace
}  // namespace tesvani::database::items::images
