/*
 * Checks which files count as camera raw, and how LibRaw's sizes, pixels and failures reach the
 * caller. Selection goes by extension and existence, while decoding works on bytes in memory and
 * the size query on a path. Generated sensor dumps and junk bytes stand in for real photos, so
 * both routes can be compared on the same content.
 */
#include "image_raw/image_raw.h"

#include "image_raw/libraw.h"
#include "support/image_fixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace tesvani::image_raw {
namespace {

TEST(ImageRaw, SupportedFormatsAreTheTwentyThreeExtensions) {
    const auto formats = supported_formats();
    ASSERT_EQ(formats.size(), 23u);
    EXPECT_EQ(formats.front(), "MRW");
    EXPECT_EQ(formats[15], "DNG");
    EXPECT_EQ(formats.back(), "NEF");
}

// The README's list of the camera raw formats read by default is the program's own.
TEST(ImageRaw, TheReadmeListsTheRawFormatsTheProgramReads) {
    // The README lies two levels above the fixtures directory, so moving either one breaks this
    // test at the search below.
    std::ifstream in(std::filesystem::path(TESVANI_TEST_FIXTURES) / ".." / ".." / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto from = readme.find("the camera raw formats (");
    ASSERT_NE(from, std::string::npos);
    const auto to = readme.find(')', from);
    std::set<std::string> listed;
    // Each name sits between "`." and the next backtick, so "`.nef`" yields "nef". When nothing
    // more is found, find returns npos, the largest value, and the comparison with the closing
    // bracket ends the loop.
    for (auto at = readme.find("`.", from); at < to; at = readme.find("`.", at + 1)) {
        listed.insert(readme.substr(at + 2, readme.find('`', at + 1) - at - 2));
    }
    std::set<std::string> read;
    for (auto format : supported_formats()) {
        // The program lists its formats in capitals and the README in small letters. The unsigned
        // cast is needed because tolower is undefined for negative values.
        for (auto& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        read.insert(format);
    }
    EXPECT_EQ(listed, read);
}

TEST(ImageRaw, IsRawNeedsAnExistingFileWithARawExtension) {
    test::TempDir dir;
    struct Case {
        const char* name;
        bool create;
        bool raw;
    };
    // The created files hold just three bytes, so a true result rests on the name and not on the
    // content. The row d.NEF has a raw extension but no file.
    const Case cases[] = {
        {"a.nef", true, true},  {"b.NEF", true, true},  {"c.Nef", true, true},   {"d.NEF", false, false},
        {"e.CR3", true, false}, {"f.tif", true, false}, {"noext", true, false}, {"g.3fr", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = c.create ? test::write_bytes(dir, c.name, {1, 2, 3}) : dir.path() / c.name;
        EXPECT_EQ(is_raw(path), c.raw);
    }
}

TEST(ImageRaw, UndecodableBytesFailWithLibRawCodes) {
    const std::vector<std::uint8_t> junk(4096, 0x42);
    auto raw = libraw::raw_rgb8(junk);
    ASSERT_FALSE(raw);
    ASSERT_TRUE(raw.error().libraw);
    EXPECT_EQ(raw.error().display(), "libraw error: -2");
    auto image = raw_image_reader(junk);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "Error { code: -2 }");

    auto empty = raw_image_reader({});
    ASSERT_FALSE(empty);
    // An rfind from position 0 that returns 0 means "starts with"; the code for empty input is
    // left open.
    EXPECT_EQ(empty.error().message().rfind("Error { code: ", 0), 0u);
    EXPECT_EQ(libraw::RawFailure{}.debug(), "\"Invalid data length\"");
}

// The size from the metadata alone is the size the decoding renders, for sensors of three and of
// four colours; content LibRaw refuses fails with the decoder's code.
TEST(ImageRaw, RawSizeIsTheRenderedSize) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::size_t length;  // files of these lengths are taken as headerless sensor dumps
    };
    for (const Case c : {Case{"three colours", 307200}, Case{"four colours", 4771840}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(c.length);
        // The fill is computed from the index, so each run decodes the same bytes.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
        // Both rounds write the same file name, so the second dump replaces the first, and size
        // and decoding are compared within one round.
        const auto path = test::write_bytes(dir, "sensor.raw", bytes);
        auto size = libraw::raw_size(path);
        auto decoded = libraw::raw_rgb8(bytes);
        ASSERT_TRUE(decoded) << decoded.error().display();
        ASSERT_TRUE(size) << size.error().display();
        EXPECT_EQ(size->first, decoded->width);
        EXPECT_EQ(size->second, decoded->height);
    }
    auto junk = libraw::raw_size(test::write_bytes(dir, "junk.nef", std::vector<std::uint8_t>(4096, 0x42)));
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().display(), "libraw error: -2");
    EXPECT_FALSE(libraw::raw_size(dir.path() / "missing.nef"));
}

}  // namespace
}  // namespace tesvani::image_raw
