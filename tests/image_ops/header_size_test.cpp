/*
 * Compares the picture size taken from a file's first bytes with the size that a header load by
 * libvips reports, for whole files and for many damaged ones. Each case is written to a temporary
 * directory, and read_both takes the readings of that file, which the tests then hold against each
 * other. The libvips reading is the reference, except for formats that do not go there, where the
 * load by format stands in for it. A parser may decline to answer, but an answer that differs from
 * the reference fails the test.
 */
#include "image_ops/header_size.h"

#include "image_ops/decode.h"
#include "support/image_fixtures.h"
#include "utils/block_file.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <algorithm>
#include <string>
#include <vector>

namespace tesvani::image_ops {
namespace {

using test::TempDir;

// Encoding the samples and load_header both call libvips, so it is set up once before the first
// case runs.
class ImageOpsHeaderSize : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::init_images(); }
};

// Pixels that do not compress, so that an encoded file outgrows the held blocks.
Image noise(std::uint32_t width, std::uint32_t height) {
    // The gradient only supplies a buffer of the right length; the loop overwrites each byte.
    Image image = test::gradient(width, height, PixelLayout::Rgb8);
    // The state of a 32-bit xorshift generator must not start at zero, because zero stays zero and
    // the noise would be flat. A fixed start gives the same picture in each run.
    std::uint32_t state = 2463534242u;
    for (auto& byte : image.data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return image;
}

// What the size reader, the header load by format and libvips's own choice of loader (for the
// formats that go to libvips) each make of one file.
struct Readings {
    std::optional<Size> parsed;
    // The result starts as an error, so a reading that was not taken counts as a failure and not
    // as a size.
    utils::Result<Size> read = utils::Error("not read");
    utils::Result<Size> by_format = utils::Error("not read");
    std::optional<Size> loaded;
};

// Lets libvips choose the loader from the content and asks for no pixels, so the header is enough
// to answer. A refused file gives none.
std::optional<Size> load_header(const std::filesystem::path& path) {
    try {
        vips::VImage image = vips::VImage::new_from_source(vips::VSource::new_from_file(path.c_str()), "",
                                                           vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        // These are the stored sides, before any orientation is applied: the 37 x 23 sample with
        // orientation 6 stays 37 x 23.
        return Size{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
    } catch (const vips::VError&) {
        // libvips appends to its error text, so the refusals of many damaged variants would pile
        // up.
        vips_error_clear();
        return std::nullopt;
    }
}

Readings read_both(const std::filesystem::path& path) {
    auto file = utils::BlockFile::open(path);
    // EXPECT is used because ASSERT returns without a value, which a function with a result cannot
    // do.
    EXPECT_TRUE(file) << file.error().describe();
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(file->length(), 131072));
    EXPECT_TRUE(file->read_block(0, head));
    Readings out;
    out.parsed = parsed_header_size(*file);
    out.read = read_header_size(path, *file);
    // The length is capped because first() must not be asked for more bytes than a short head
    // holds.
    const auto sniff = std::span(head).first(std::min<std::size_t>(head.size(), 4096));
    out.by_format = read_dimensions(path, sniff);
    // Formats that the size reader answers for itself never reach libvips.
    switch (guess_format(sniff)) {
        case ImageFormat::Unknown:
        case ImageFormat::Tga:
        case ImageFormat::Pcx:
        case ImageFormat::Qoi:
        case ImageFormat::Farbfeld:
            // Here the load by format is its own reference, so only the other two readings are
            // really tested against it.
            if (out.by_format) out.loaded = *out.by_format;
            break;
        default: out.loaded = load_header(path); break;
    }
    return out;
}

struct Sample {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool parsed;  // the header parser must answer without the full header load
};

// Width and height differ in each sample, so that swapped sides would show.
std::vector<Sample> samples() {
    const Image rgb = test::gradient(37, 23, PixelLayout::Rgb8);
    const Image rgba = test::gradient(19, 41, PixelLayout::Rgba8);
    return {
        {"jpeg", test::encode(rgb, ".jpg"), true},
        {"jpeg grey", test::encode(test::gradient(30, 20, PixelLayout::L8), ".jpg"), true},
        {"jpeg progressive", test::encode(rgb, ".jpg[interlace]"), true},
        {"jpeg oriented", test::encode(rgb, ".jpg", 6), true},
        {"jpeg beyond the head block", test::encode(noise(600, 400), ".jpg"), true},
        {"png", test::encode(rgb, ".png"), true},
        {"png with alpha", test::encode(rgba, ".png"), true},
        {"png 16-bit grey", test::encode(test::gradient(17, 9, PixelLayout::L16), ".png"), true},
        {"png palette", test::encode(rgb, ".png[palette]"), true},
        {"png interlaced", test::encode(rgb, ".png[interlace]"), true},
        {"webp", test::encode(rgb, ".webp"), true},
        {"webp lossless", test::encode(rgb, ".webp[lossless]"), true},
        {"webp with alpha", test::encode(rgba, ".webp"), true},
        {"webp oriented", test::encode(rgb, ".webp", 6), true},
        {"gif", test::encode(rgb, ".gif"), false},
        {"avif", test::encode(rgb, ".avif"), false},
        {"tiff", test::encode(rgb, ".tif"), false},
        {"qoi", test::encode_qoi(rgb), false},
    };
}

TEST_F(ImageOpsHeaderSize, AgreesWithTheFullHeaderLoad) {
    TempDir dir;
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        const Readings r = read_both(dir.write("sample", s.bytes));
        ASSERT_TRUE(r.loaded);
        ASSERT_TRUE(r.read) << r.read.error().describe();
        ASSERT_TRUE(r.by_format) << r.by_format.error().describe();
        EXPECT_EQ(*r.read, *r.loaded);
        EXPECT_EQ(*r.by_format, *r.loaded);
        // This checks both ways: the parser must answer for the formats marked true and must
        // decline the others.
        EXPECT_EQ(r.parsed.has_value(), s.parsed);
        if (r.parsed) {
            EXPECT_EQ(*r.parsed, *r.loaded);
        }
    }
    const Readings junk = read_both(dir.write("junk", std::vector<std::uint8_t>(300, 0x42)));
    EXPECT_FALSE(junk.parsed);
    EXPECT_FALSE(junk.read);
}

// Truncated and damaged headers: whenever the parser answers, the full header load opens the
// file and finds the same size; where the load fails, the parser leaves the answer to it. The
// load by format fails and succeeds exactly where libvips's own choice of loader does.
TEST_F(ImageOpsHeaderSize, DamagedHeadersNeverGetASizeTheLoadDoesNotGive) {
    TempDir dir;
    const auto path = dir / "variant";
    for (const Sample& s : samples()) {
        // Each variant keeps its own copy of the bytes, and the cuts grow with the file: 65,536
        // bytes would give 160 + 5,029 of them.
        if (s.bytes.size() > 65536 || s.name == "qoi") continue;
        SCOPED_TRACE(s.name);
        std::vector<std::vector<std::uint8_t>> variants;
        std::vector<std::string> names;
        // Lengths run 0, 1, 2 up to 160, then 173, 186 and so on, so each early header field is
        // cut at every byte.
        for (std::size_t length = 0; length < s.bytes.size(); length += length < 160 ? 1 : 13) {
            variants.emplace_back(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            names.push_back("cut to " + std::to_string(length));
        }
        // Changes one byte of a fresh copy. A change of 0xff inverts all its bits, while 0x01
        // moves the value by just one.
        const auto flip = [&](std::size_t at, std::uint8_t change) {
            variants.push_back(s.bytes);
            variants.back()[at] ^= change;
            names.push_back("byte " + std::to_string(at) + " ^ " + std::to_string(change));
        };
        for (std::size_t at = 0; at < std::min<std::size_t>(s.bytes.size(), 200); ++at) {
            flip(at, 0xff);
            flip(at, 0x01);
        }
        for (std::size_t back = 1; back <= std::min<std::size_t>(s.bytes.size(), 48); ++back) {
            flip(s.bytes.size() - back, 0xff);
        }
        int answered = 0;
        for (std::size_t i = 0; i < variants.size(); ++i) {
            test::write_bytes(dir, "variant", variants[i]);
            const Readings r = read_both(path);
            ASSERT_EQ(r.by_format.has_value(), r.loaded.has_value()) << names[i];
            if (r.loaded) {
                ASSERT_EQ(*r.by_format, *r.loaded) << names[i];
            }
            if (!r.parsed) continue;
            ++answered;
            ASSERT_TRUE(r.loaded) << names[i] << " of " << s.bytes.size() << " opened by the parser only";
            ASSERT_EQ(*r.parsed, *r.loaded) << names[i];
        }
        // Without this a parser that never answered would pass the loop above.
        EXPECT_EQ(answered > 0, s.parsed);
    }
}

}  // namespace
}  // namespace tesvani::image_ops
