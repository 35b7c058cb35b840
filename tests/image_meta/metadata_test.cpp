/*
 * Checks what get_metadata reports for real files: tags, date, displayed size, content hash and
 * place name. Many tests write a small encoded image into a temporary directory, add tags with
 * Exiv2 and read the file back; others use camera files kept as fixtures. EXIF and XMP dates come
 * before the one in the name, and that one before the file times. Where an expected date is
 * written out, the zone is fixed first. The last test compares get_metadata with a separate
 * reading of the same bytes.
 */
#include "image_meta/metadata.h"

#include "image_meta/exif.h"
#include "image_meta/write.h"
#include "image_ops/decode.h"
#include "image_ops/image.h"
#include "image_raw/libraw.h"
#include "support/image_fixtures.h"
#include "support/scoped_zone.h"

#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include <t1ha/t1ha.h>
#include <vips/vips8>

#include <fmt/core.h>

#include <rgeo/rgeo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tesvani::image_meta {
namespace {

namespace chr = std::chrono;
using test::TempDir;

class ImageMetaMetadata : public ::testing::Test {
protected:
    // Google Test runs this once before the first test of the suite, ahead of the encoders that
    // the tests call.
    static void SetUpTestSuite() { test::init_images(); }
};

// Writes EXIF fields ("Exif.Image.Make" = "Canon", ...) into an existing image file.
void write_exif(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& fields,
                const std::vector<std::uint8_t>& xp_title = {}) {
    auto image = Exiv2::ImageFactory::open(path.string());
    // Read first, so that writeMetadata puts back the tags the file already had together with the
    // new ones.
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    // Exiv2 parses the text as the tag's usual type, so 50/1 becomes a rational; a tag in an
    // unusual type has to be added as a value object instead.
    for (const auto& [key, value] : fields) exif[key] = value;
    if (!xp_title.empty()) {
        // The UTF-16 bytes go in raw: given as text, a byte tag would be parsed as a list of
        // numbers.
        Exiv2::DataValue title(Exiv2::unsignedByte);
        title.read(xp_title.data(), static_cast<long>(xp_title.size()));
        exif.add(Exiv2::ExifKey("Exif.Image.XPTitle"), &title);
    }
    image->writeMetadata();
}

// The reference for the content hash, worked out separately from the code under test. The length
// seeds the first hash, so the result depends on the size as well as on the bytes. Up to 262144
// bytes the content is hashed whole; above that the first and the last 131072 bytes are, with the
// first result seeding the second.
std::string expected_hash(const std::vector<std::uint8_t>& content) {
    const std::uint64_t length = content.size();
    std::array<std::uint8_t, 8> be{};
    // Big-endian whatever the machine: 262145 becomes 00 00 00 00 00 04 00 01.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    const std::uint64_t seed0 = t1ha::t1ha1_le(be.data(), 8, 42);
    if (length <= 262144) return fmt::format("{:016X}", t1ha::t1ha1_le(content.data(), content.size(), seed0));
    const std::uint64_t h1 = t1ha::t1ha1_le(content.data(), 131072, seed0);
    return fmt::format("{:016X}", t1ha::t1ha1_le(content.data() + content.size() - 131072, 131072, h1));
}

TEST_F(ImageMetaMetadata, ReadsCameraFieldsAndPlaceFromExif) {
    // The date below has no offset tag, so it is read in the machine's zone; UTC makes the
    // expected offset 0.
    test::ScopedZone utc("UTC");
    TempDir dir;
    const auto path = test::write_bytes(dir, "IMG_20000101_000000.jpg",
                                test::encode(test::gradient(64, 48, image_ops::PixelLayout::Rgb8), ".jpg"));
    write_exif(path,
               {{"Exif.Image.Make", "Canon"},
                {"Exif.Image.Model", "EOS R5"},
                {"Exif.Image.ImageDescription", "lunch"},
                {"Exif.Photo.DateTimeOriginal", "2021:07:04 18:30:00"},
                {"Exif.Photo.ExposureTime", "10/2000"},
                {"Exif.Photo.FocalLength", "50/1"},
                {"Exif.Photo.FNumber", "28/10"},
                {"Exif.Photo.ISOSpeedRatings", "200"},
                {"Exif.GPSInfo.GPSLatitudeRef", "N"},
                {"Exif.GPSInfo.GPSLatitude", "39/1 54/1 2717/100"},
                {"Exif.GPSInfo.GPSLongitudeRef", "E"},
                {"Exif.GPSInfo.GPSLongitude", "116/1 23/1 2911/100"}},
               write::string_to_utf16("标题"));
    auto meta = get_metadata(path);
    ASSERT_TRUE(meta) << meta.error().describe();
    const ExifData& exif = meta->exif;
    EXPECT_EQ(meta->name, "IMG_20000101_000000.jpg");
    EXPECT_EQ(meta->width, 64u);
    EXPECT_EQ(meta->height, 48u);
    // Make and model joined by a blank; a make repeated inside the model is not removed, as the
    // camera files below show.
    EXPECT_EQ(exif.camera, std::optional<std::string>("Canon EOS R5"));
    EXPECT_EQ(exif.description, std::optional<std::string>("lunch"));
    EXPECT_EQ(exif.exposure_time, std::optional<std::string>("1/200"));
    EXPECT_EQ(exif.focal_length, 50.0);
    EXPECT_EQ(exif.f_number, 2.8);
    EXPECT_EQ(exif.iso, 200u);
    ASSERT_TRUE(exif.windows);
    EXPECT_EQ(exif.windows->title, std::optional<std::string>("标题"));
    const auto taken = DateTime{chr::sys_days(chr::year(2021) / 7 / 4) + chr::hours(18) + chr::minutes(30), 0, 0};
    EXPECT_EQ(exif.datetime_original, taken);
    EXPECT_EQ(meta->date_time, taken);  // EXIF wins over the date in the name
    ASSERT_TRUE(exif.gps);
    EXPECT_DOUBLE_EQ(exif.gps->latitude, 39.907547);
    EXPECT_DOUBLE_EQ(exif.gps->longitude, 116.391419);
    ASSERT_TRUE(exif.gps->location);
    // In China the place name carries no country prefix.
    EXPECT_NE(exif.gps->location->find("北京"), std::string::npos) << *exif.gps->location;
    EXPECT_EQ(exif.gps->location->find("中国,"), std::string::npos);
    auto json = to_json(exif);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["datetime_original"], "2021-07-04T18:30:00Z");
    EXPECT_EQ((*json)["title"], "标题");
}

TEST_F(ImageMetaMetadata, PlacesOutsideChinaStartWithTheCountry) {
    TempDir dir;
    const auto path = test::write_bytes(dir, "paris.jpg", test::encode(test::gradient(8, 8, image_ops::PixelLayout::Rgb8), ".jpg"));
    // No reference tags here: both angles count as positive, north and east. 48 + 51/60 + 24/3600
    // is 48.856667.
    write_exif(path, {{"Exif.Image.Make", "Leica"},
                      {"Exif.GPSInfo.GPSLatitude", "48/1 51/1 24/1"},
                      {"Exif.GPSInfo.GPSLongitude", "2/1 21/1 8/1"},
                      {"Exif.Photo.ExposureTime", "0/1"}});
    {
        // FocalLength stored as SHORT instead of a rational.
        auto image = Exiv2::ImageFactory::open(path.string());
        image->readMetadata();
        Exiv2::UShortValue focal;
        focal.read("50");
        // Added as a value object, because assigning text would store the tag in its usual
        // rational form.
        image->exifData().add(Exiv2::ExifKey("Exif.Photo.FocalLength"), &focal);
        image->writeMetadata();
    }
    auto meta = get_metadata(path);
    ASSERT_TRUE(meta) << meta.error().describe();
    ASSERT_TRUE(meta->exif.gps);
    ASSERT_TRUE(meta->exif.gps->location);
    EXPECT_EQ(meta->exif.gps->location->rfind("法国,", 0), 0u) << *meta->exif.gps->location;
    // With no model the camera is the make alone, with no blank after it.
    EXPECT_EQ(meta->exif.camera, std::optional<std::string>("Leica"));
    // A zero exposure time is no usable value and is left out.
    EXPECT_FALSE(meta->exif.exposure_time);
    EXPECT_EQ(meta->exif.focal_length, 0.0);  // stored as SHORT, not as a rational
}

// Degrees as the three EXIF rationals (whole degrees, minutes, hundredths of seconds).
std::string exif_degrees(double value) {
    // Rounding to hundredths of a second before splitting keeps the seconds below 60. For 48.8530
    // the total is 17587080, giving 48 degrees, 51 minutes and 1080 hundredths, written as 48/1
    // 51/1 1080/100. The sign is dropped, so the caller has to write it as a reference tag.
    const auto hundredths = static_cast<long>(std::lround(std::fabs(value) * 360000.0));
    return fmt::format("{}/1 {}/1 {}/100", hundredths / 360000, hundredths / 6000 % 60, hundredths % 6000);
}

TEST_F(ImageMetaMetadata, PlaceNamesOfWellKnownPositionsNameTheirTown) {
    // Near a city's centre the city itself, not only the area around it, names the photo.
    struct Case {
        const char* name;
        double latitude, longitude;
        const char* town;
    };
    // The rows cover both signs of each angle, so a lost S or W reference would put the photo in
    // another place.
    const Case cases[] = {
        {"Westminster Palace", 51.5007, -0.1246, "City of Westminster"},
        {"Notre-Dame de Paris", 48.8530, 2.3499, "巴黎"},
        {"Brandenburg Gate", 52.5163, 13.3777, "Mitte"},
        {"Colosseum", 41.8902, 12.4922, "罗马"},
        {"Sydney Opera House", -33.8568, 151.2153, "The Rocks"},
        {"Tiananmen", 39.9075, 116.3914, "北京"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = test::write_bytes(dir, "place.jpg", test::encode(test::gradient(8, 8, image_ops::PixelLayout::Rgb8), ".jpg"));
        write_exif(path, {{"Exif.GPSInfo.GPSLatitudeRef", c.latitude < 0 ? "S" : "N"},
                          {"Exif.GPSInfo.GPSLatitude", exif_degrees(c.latitude)},
                          {"Exif.GPSInfo.GPSLongitudeRef", c.longitude < 0 ? "W" : "E"},
                          {"Exif.GPSInfo.GPSLongitude", exif_degrees(c.longitude)}});
        auto meta = get_metadata(path);
        ASSERT_TRUE(meta) << meta.error().describe();
        ASSERT_TRUE(meta->exif.gps && meta->exif.gps->location);
        // Rounding to a hundredth of a second shifts the angle by less than 0.000002 degrees, well
        // inside this tolerance.
        EXPECT_NEAR(meta->exif.gps->latitude, c.latitude, 1e-4);
        EXPECT_NE(meta->exif.gps->location->find(c.town), std::string::npos) << *meta->exif.gps->location;
    }
}

TEST_F(ImageMetaMetadata, HashesWholeSmallFilesAndHeadAndTailOfLargeOnes) {
    TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
    };
    // 262144 is the last size hashed whole and 262145 the first that takes head and tail; the
    // empty file checks that no content still gives a hash.
    for (const Case c : {Case{"empty", 0}, Case{"limit", 262144}, Case{"over", 262145}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> content(c.size);
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto meta = get_metadata(test::write_bytes(dir, c.name, content));
        ASSERT_TRUE(meta) << meta.error().describe();
        EXPECT_EQ(meta->hash, expected_hash(content));
        EXPECT_EQ(meta->size, c.size);
        // Not an image, yet the call succeeds: size and hash are known, the dimensions are absent.
        EXPECT_FALSE(meta->width);
        EXPECT_FALSE(meta->height);
        EXPECT_EQ(to_json(meta->exif)->size(), 9u);
        // The head ends at byte 131071 and the tail starts at 262145 - 131072 = 131073, which
        // leaves out exactly byte 131072. Flipping it shows that the hash really samples.
        if (c.size == 262145) {
            content[131072] ^= 0xff;  // the middle byte takes no part
            auto changed = get_metadata(test::write_bytes(dir, "over-changed", content));
            ASSERT_TRUE(changed);
            EXPECT_EQ(changed->hash, meta->hash);
        }
    }
}

TEST_F(ImageMetaMetadata, DateComesFromTheNameElseFromTheFileTimes) {
    test::ScopedZone utc("UTC");
    TempDir dir;
    const auto png = test::encode(test::gradient(10, 20, image_ops::PixelLayout::Rgba8), ".png");
    auto named = get_metadata(test::write_bytes(dir, "IMG_20230115_123456.png", png));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->width, 10u);
    EXPECT_EQ(named->height, 20u);
    ASSERT_TRUE(named->date_time);
    // Compared as a clock time, so the check holds for whatever offset the name's date is given.
    EXPECT_EQ(named->date_time->utc + chr::seconds(named->date_time->offset_seconds),
              chr::sys_days(chr::year(2023) / 1 / 15) + chr::hours(12) + chr::minutes(34) + chr::seconds(56));

    const auto now = chr::floor<chr::seconds>(chr::system_clock::now());
    // The first two names hold a date that is not accepted, one in the future and one in 1980, so
    // they must end up at the file times like the name without a date.
    for (const char* name : {"IMG_20990101_000000.png", "IMG_19800101_000000.png", "plain.png"}) {
        SCOPED_TRACE(name);
        auto meta = get_metadata(test::write_bytes(dir, name, png));
        ASSERT_TRUE(meta);
        ASSERT_TRUE(meta->date_time);
        EXPECT_EQ(meta->date_time->offset_seconds, 0);
        // The files were written a moment ago; two minutes leave room for a slow machine.
        EXPECT_LE(chr::abs(meta->date_time->utc - now), chr::seconds(120));
    }
}

std::filesystem::path camera_file(std::string_view name) {
    return std::filesystem::path(TESVANI_TEST_FIXTURES) / "camera-files" / name;
}

// Real camera and phone files, each field as the reference reader (exiftool -j -n) gives it. A
// clock without an offset tag is the photo's local time: the same date and clock in any zone.
TEST_F(ImageMetaMetadata, CameraFilesReadAsTheCameraWroteThem) {
    struct Case {
        const char* file;
        std::string date;  // the stored text, "{zone}" standing for the zone's offset on that date
        std::pair<const char*, const char*> zone_offsets;  // in Shanghai, in New York
        std::optional<std::pair<double, double>> position;
        std::optional<std::string> camera;
        std::optional<std::string> exposure;
        std::optional<std::string> description;
        std::pair<std::uint32_t, std::uint32_t> shown;  // width and height as displayed
    };
    // The row without {zone} has its own offset and reads the same in both zones. In New York the
    // offset is -04:00 in July and September but -05:00 in February, so it has to come from the
    // photo's date and not from the day the test runs.
    const Case cases[] = {
        {"HMD_Nokia_8.3_5G_small.jpg", "2022-08-14T14:12:31+03:00", {"", ""}, std::pair{60.146706, 24.906772},
         "HMD Global Nokia 8.3 5G", "1/1848", std::nullopt, {96, 41}},
        {"11-tests.jpg", "2007-09-03T16:03:45{zone}", {"+08:00", "-04:00"}, std::nullopt,
         "Canon Canon DIGITAL IXUS 40", "1/500", std::nullopt, {1136, 775}},
        // Orientation 6, and a description of 31 blanks.
        {"canon_hdr_NO_small.jpg", "2015-02-09T22:47:44{zone}", {"+08:00", "-05:00"}, std::nullopt,
         "Canon Canon PowerShot SX60 HS", "1/60", std::nullopt, {72, 96}},
        {"32-lens_data.jpeg", "2012-07-14T16:30:12.68{zone}", {"+08:00", "-04:00"}, std::nullopt,
         "NIKON CORPORATION NIKON D300", "1/500", std::nullopt, {200, 133}},
    };
    for (const auto& [zone, in_new_york] : {std::pair{"Asia/Shanghai", false}, std::pair{"America/New_York", true}}) {
        test::ScopedZone in(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.file);
            auto meta = get_metadata(camera_file(c.file));
            ASSERT_TRUE(meta) << meta.error().describe();
            ASSERT_TRUE(meta->date_time);
            std::string date = c.date;
            if (const auto at = date.find("{zone}"); at != std::string::npos)
                date.replace(at, 6, in_new_york ? c.zone_offsets.second : c.zone_offsets.first);
            EXPECT_EQ(to_rfc3339(*meta->date_time), date);
            // The photo's overall date is the EXIF one, fraction and offset included.
            EXPECT_EQ(meta->exif.datetime_original, meta->date_time);
            EXPECT_EQ(meta->exif.camera, c.camera);
            EXPECT_EQ(meta->exif.exposure_time, c.exposure);
            // A description of blanks is absent here, although ExifReader on its own returns an
            // empty text for it.
            EXPECT_EQ(meta->exif.description, c.description);
            EXPECT_EQ(meta->width, c.shown.first);
            EXPECT_EQ(meta->height, c.shown.second);
            ASSERT_EQ(meta->exif.gps.has_value(), c.position.has_value());
            if (c.position) {
                EXPECT_NEAR(meta->exif.gps->latitude, c.position->first, 1e-6);
                EXPECT_NEAR(meta->exif.gps->longitude, c.position->second, 1e-6);
                ASSERT_TRUE(meta->exif.gps->location);
                EXPECT_TRUE(meta->exif.gps->location->starts_with("芬兰,")) << *meta->exif.gps->location;
            }
        }
    }
}

// Without a date: the size as shown (stored on its side with orientation 6; a HEIF as decoded).
TEST_F(ImageMetaMetadata, CameraFilesWithoutADateGiveTheShownSize) {
    for (const auto& [file, width, height] : {std::tuple{"landscape_6.jpg", 600u, 450u},
                                              std::tuple{"samplefilehub.heif", 640u, 426u}}) {
        SCOPED_TRACE(file);
        auto meta = get_metadata(camera_file(file));
        ASSERT_TRUE(meta) << meta.error().describe();
        EXPECT_EQ(meta->width, width);
        EXPECT_EQ(meta->height, height);
        // The EXIF date is checked, not date_time, which may still be filled from the file times.
        EXPECT_FALSE(meta->exif.datetime_original);
    }
}

// A phone's HEIC keeps the camera's fields in its container, read as a JPEG's are.
TEST_F(ImageMetaMetadata, HeicCarriesTheCameraFieldsOfItsJpeg) {
    test::ScopedZone in("Asia/Shanghai");
    TempDir dir;
    const auto path = dir.path() / "IMG_0001.HEIC";
    // libvips carries the EXIF block of the loaded JPEG over to the file it saves, so the HEIC
    // should answer with the fields of its source. Saving needs a libvips with an HEVC encoder.
    vips::VImage::new_from_file(camera_file("11-tests.jpg").c_str())
        .heifsave(path.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)->set("Q", 30));
    auto meta = get_metadata(path);
    ASSERT_TRUE(meta) << meta.error().describe();
    ASSERT_TRUE(meta->date_time);
    EXPECT_EQ(to_rfc3339(*meta->date_time), "2007-09-03T16:03:45+08:00");
    EXPECT_EQ(meta->exif.camera, std::optional<std::string>("Canon Canon DIGITAL IXUS 40"));
    EXPECT_EQ(meta->width, 1136u);
    EXPECT_EQ(meta->height, 775u);
}

// Scans and edited exports carry their date in XMP only: it comes before the name and file times.
TEST_F(ImageMetaMetadata, XmpDateComesBeforeTheNameAndTheFileTimes) {
    test::ScopedZone in("America/New_York");
    TempDir dir;
    struct Case {
        const char* key;
        const char* value;
        const char* expected;
    };
    // A date without an offset takes the zone's offset for that day: -05:00 in January, -04:00 in
    // May. Missing parts are filled with their first value, so 1994-05 becomes midnight on 1 May;
    // a given offset and fraction are kept.
    const Case cases[] = {
        {"Xmp.xmp.CreateDate", "1998-01-01T00:00:00", "1998-01-01T00:00:00-05:00"},
        {"Xmp.xmp.CreateDate", "2019-06-01T16:38:00.5+02:00", "2019-06-01T16:38:00.5+02:00"},
        {"Xmp.exif.DateTimeOriginal", "2003-07-10T09:15Z", "2003-07-10T09:15:00Z"},
        {"Xmp.xmp.CreateDate", "1994-05", "1994-05-01T00:00:00-04:00"},
    };
    const auto jpeg = test::encode(test::gradient(64, 48, image_ops::PixelLayout::Rgb8), ".jpg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Named with a date too: the XMP one must win over it.
        const auto path = test::write_bytes(dir, "IMG_20200101_120000.jpg", jpeg);
        {
            auto image = Exiv2::ImageFactory::open(path.string());
            image->readMetadata();
            image->xmpData()[c.key] = c.value;
            image->writeMetadata();
        }
        auto meta = get_metadata(path);
        ASSERT_TRUE(meta) << meta.error().describe();
        ASSERT_TRUE(meta->date_time);
        EXPECT_EQ(to_rfc3339(*meta->date_time), std::optional<std::string>(c.expected));
        // The XMP date fills date_time and leaves the EXIF record without a date.
        EXPECT_FALSE(meta->exif.datetime_original);
    }
}

TEST_F(ImageMetaMetadata, UnexaminableFilesFailAndUnknownContentKeepsGoing) {
    TempDir dir;
    // A file that cannot be opened is an error; content that is not understood, as below, is not.
    auto missing = get_metadata(dir.path() / "missing.jpg");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
    EXPECT_FALSE(get_date_time(dir.path() / "missing.jpg"));

    auto junk = get_metadata(test::write_bytes(dir, "junk.nef", std::vector<std::uint8_t>(5000, 0x42)));
    ASSERT_TRUE(junk);
    EXPECT_FALSE(junk->width);
    EXPECT_EQ(junk->size, 5000u);
    // 0xff cannot occur in UTF-8; it must come back as U+FFFD, the bytes ef bf bd, so that the
    // name stays valid text.
    const std::string bad_name = std::string("bad\xff") + ".jpg";
    auto lossy = get_metadata(test::write_bytes(dir, bad_name, std::vector<std::uint8_t>(10, 1)));
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->name, "bad\xef\xbf\xbd.jpg");
}

TEST_F(ImageMetaMetadata, DamagedExifFieldsWarnAndTheRestIsRead) {
    TempDir dir;
    const auto path = test::write_bytes(dir, "damaged.jpg",
                                        test::encode(test::gradient(16, 16, image_ops::PixelLayout::Rgb8), ".jpg"));
    // TIFF keeps up to four bytes inside the directory entry itself; a longer description is
    // stored elsewhere and reached by an offset, which is what gets damaged.
    write_exif(path, {{"Exif.Image.Make", "Canon"}, {"Exif.Image.ImageDescription", "a description long enough"}});
    // Point the description's data far beyond the EXIF block.
    std::vector<std::uint8_t> bytes = test::read_bytes(path);
    const std::uint8_t entry[] = {0x0e, 0x01, 0x02, 0x00};
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(entry), std::end(entry));
    ASSERT_NE(it, bytes.end());
    // Tag, type and count take the first eight bytes of an entry, the offset the next four.
    std::fill(it + 8, it + 12, 0x7f);
    test::write_bytes(dir, "damaged.jpg", bytes);

    ::testing::internal::CaptureStderr();
    auto meta = get_metadata(path);
    // Ends the capture before the first assertion, which could leave the test early with stderr
    // still redirected.
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(meta) << meta.error().describe();
    // Each line names the file it concerns: a pass warns about many files at once.
    EXPECT_EQ(warnings.rfind("Warning: " + path.string() + ": ", 0), 0u) << warnings;
    EXPECT_EQ(meta->exif.make, std::optional<std::string>("Canon"));
    EXPECT_FALSE(meta->exif.description);
}

// What reading each file whole gives: the header load by path, else the raw decoding of all its
// bytes; the hash over its bytes; the EXIF reader opening the path itself.
struct WholeFileReading {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::string hash;
    std::optional<exif::ExifReader> exif;
};

WholeFileReading read_whole(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = test::read_bytes(path);
    WholeFileReading out;
    // A file shorter than 4096 bytes gives a shorter head; an empty one gives an empty span.
    const std::span<const std::uint8_t> head(bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
    // The size is the stored one here, before any orientation; the caller swaps it where needed.
    if (auto size = image_ops::read_dimensions(path, head)) {
        out.size = *size;
    } else if (auto raw = image_raw::libraw::raw_rgb8(bytes)) {
        out.size = std::pair{raw->width, raw->height};
    }
    out.hash = expected_hash(bytes);
    out.exif = exif::ExifReader::from_file(path.string());
    return out;
}

// A xorshift generator, so the same state gives the same bytes in each run. The state must not be
// 0, which would stay 0 and fill the buffer with zeros.
std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint32_t state) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

image_ops::Image noise_image(std::uint32_t width, std::uint32_t height) {
    image_ops::Image image = test::gradient(width, height, image_ops::PixelLayout::Rgb8);
    // Noise hardly compresses, which makes the encoded files large; a gradient of the same size
    // would shrink far more.
    image.data = noise_bytes(image.data.size(), 99);
    return image;
}

// The position, about -33.867, 151.208, lies outside China, which the last test needs: it expects
// the country in front of the place.
const std::vector<std::pair<std::string, std::string>> CAMERA = {
    {"Exif.Image.Make", "Canon"},
    {"Exif.Image.Model", "EOS R5"},
    {"Exif.Image.ImageDescription", "lunch"},
    {"Exif.Photo.DateTimeOriginal", "2021:07:04 18:30:00"},
    {"Exif.Photo.ExposureTime", "10/2000"},
    {"Exif.Photo.FocalLength", "50/1"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.ISOSpeedRatings", "200"},
    {"Exif.GPSInfo.GPSLatitudeRef", "S"},
    {"Exif.GPSInfo.GPSLatitude", "33/1 52/1 0/1"},
    {"Exif.GPSInfo.GPSLongitudeRef", "E"},
    {"Exif.GPSInfo.GPSLongitude", "151/1 12/1 30/1"},
};

// Reading through the one open file keeps every value that reading the files whole gave, over
// the formats, sizes and damage that take different roads through the readers.
TEST_F(ImageMetaMetadata, KeepsTheValuesOfReadingTheWholeFile) {
    TempDir dir;
    const auto gradient = test::gradient(40, 30, image_ops::PixelLayout::Rgb8);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool with_exif;
        std::optional<std::size_t> cut;  // keep only this many bytes after writing the EXIF block
        bool sized;                      // the whole-file reading finds dimensions
        bool read_exif;                  // and an EXIF block
    };
    std::vector<std::uint8_t> heic_like = noise_bytes(3000, 5);
    // The literal is split because f is a hex digit and would join the \x18 escape. memcpy with a
    // length is needed, as the text begins with NUL bytes. The result announces itself as HEIC but
    // holds noise.
    std::memcpy(heic_like.data(), "\0\0\0\x18" "ftypheic", 12);
    // The cut at 120 bytes loses size and EXIF; the one at 300000 keeps both and is still above
    // 262144, so its hash takes head and tail. The .raw rows are noise that has a size but no
    // EXIF; LibRaw knows some headerless files by their length alone, so the byte counts must
    // stay.
    std::vector<Case> cases = {
        {"camera.jpg", test::encode(gradient, ".jpg"), true, std::nullopt, true, true},
        {"large.jpg", test::encode(noise_image(600, 400), ".jpg"), true, std::nullopt, true, true},
        {"oriented.jpg", test::encode(gradient, ".jpg", 6), false, std::nullopt, true, true},
        {"camera.png", test::encode(gradient, ".png"), true, std::nullopt, true, true},
        {"camera.webp", test::encode(gradient, ".webp"), true, std::nullopt, true, true},
        {"large.webp", test::encode(noise_image(400, 300), ".webp[lossless]"), true, std::nullopt, true, true},
        {"camera.tif", test::encode(gradient, ".tif"), true, std::nullopt, true, true},
        {"plain.gif", test::encode(gradient, ".gif"), false, std::nullopt, true, false},
        // The container's EXIF block (the encoder writes one) is read as well.
        {"plain.avif", test::encode(gradient, ".avif"), false, std::nullopt, true, true},
        {"cut-in-exif.jpg", test::encode(gradient, ".jpg"), true, 120, false, false},
        {"cut-in-pixels.jpg", test::encode(noise_image(600, 400), ".jpg"), true, 300000, true, true},
        {"generic.raw", noise_bytes(307200, 7), false, std::nullopt, true, false},
        {"four-colour.raw", noise_bytes(4771840, 11), false, std::nullopt, true, false},
        {"junk.nef", std::vector<std::uint8_t>(5000, 0x42), false, std::nullopt, false, false},
        {"photo.heic", heic_like, false, std::nullopt, false, false},
        {"empty.jpg", {}, false, std::nullopt, false, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty() && c.name != "empty.jpg") << "the encoder wrote nothing";
        auto path = test::write_bytes(dir, c.name, c.bytes);
        if (c.with_exif) write_exif(path, CAMERA, write::string_to_utf16("title"));
        if (c.cut) {
            auto bytes = test::read_bytes(path);
            // Without this, resize would lengthen a shorter file with zeros instead of cutting it.
            ASSERT_GT(bytes.size(), *c.cut);
            bytes.resize(*c.cut);
            test::write_bytes(dir, c.name, bytes);
        }
        // Taken after the tags and the cut, so both readings see the same final bytes.
        const WholeFileReading whole = read_whole(path);
        // Checks the reference itself, so that two readings that both found nothing cannot agree
        // by accident.
        EXPECT_EQ(whole.size.has_value(), c.sized);
        EXPECT_EQ(whole.exif.has_value(), c.read_exif);
        auto meta = get_metadata(path);
        ASSERT_TRUE(meta) << meta.error().describe();
        EXPECT_EQ(meta->hash, whole.hash);
        // Orientation 6 stores the picture on its side; the size is the one shown.
        const bool sideways = c.name == "oriented.jpg";
        EXPECT_EQ(meta->width, whole.size ? std::optional(sideways ? whole.size->second : whole.size->first) : std::nullopt);
        EXPECT_EQ(meta->height, whole.size ? std::optional(sideways ? whole.size->first : whole.size->second) : std::nullopt);
        const ExifData& got = meta->exif;
        if (!whole.exif) {
            // No EXIF block gives a record with no parts at all, not even an empty Windows part.
            EXPECT_EQ(got, ExifData{});
            continue;
        }
        const exif::ExifReader& r = *whole.exif;
        EXPECT_EQ(got.make, r.make());
        EXPECT_EQ(got.model, r.model());
        EXPECT_EQ(got.description, r.description());
        EXPECT_EQ(got.datetime_original, r.date_time());
        EXPECT_EQ(got.windows, r.windows_meta());
        const auto position = r.gps_lat_lon();
        ASSERT_EQ(got.gps.has_value(), position.has_value());
        if (position) {
            EXPECT_EQ(got.gps->latitude, position->first);
            EXPECT_EQ(got.gps->longitude, position->second);
            const auto place = rgeo::search(static_cast<float>(position->first), static_cast<float>(position->second));
            ASSERT_TRUE(place);
            ASSERT_TRUE(got.gps->location);
            // Would not hold for a position in China, where the country is left out.
            EXPECT_EQ(*got.gps->location, place->second.country + "," + place->second.full_name());
        }
        const exif::Field* iso = r.field(exif::Context::Exif, 34855);
        EXPECT_EQ(got.iso, iso ? exif::first_uint(*iso) : std::nullopt);
        // Presence is enough here because the stored time is not zero; a zero one would be
        // dropped.
        EXPECT_EQ(got.exposure_time.has_value(), r.field(exif::Context::Exif, 33434) != nullptr);
    }
}

}  // namespace
}  // namespace tesvani::image_meta
