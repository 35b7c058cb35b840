/*
 * Checks the helpers around face boxes: settings read from the environment, crops in two image
 * types, the JSON form of a box, and float to integer conversion. Most tests are tables of input
 * and expected result. A common theme is bad input: NaN, reversed or outside boxes and unreadable
 * text must end in a default, a clipped or empty crop, or a precise error.
 */
#include "nn/face/utils.h"

#include "nn/model_fixtures.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tesvani::nn::face::utils {
namespace {

using tesvani::test::ScopedEnv;

// One variable and the full settings expected with only that one set. A value of nullopt means the
// variable is absent, which differs from set but empty.
struct SettingCase {
    const char* variable;
    std::optional<const char*> value;
    float threshold;
    float scale;
    bool square;
};

TEST(NnFaceSettings, ReadFromTheEnvironmentOnEveryCall) {
    // Unreadable text gives the defaults 0.2, 1 and false. A threshold of 1.25 comes back as 0.25
    // and 1 as 0, while -0.3 keeps its sign. The scale ends up between 1 and 3, so 5 becomes 3,
    // and trailing text as in 2x makes it unreadable. For the square flag, upper and lower case
    // are treated alike.
    const SettingCase cases[] = {
        {"TESVANI_FACE_SCORE_THR", std::nullopt, 0.2f, 1.0f, false},
        {"TESVANI_FACE_SCORE_THR", "abc", 0.2f, 1.0f, false},
        {"TESVANI_FACE_SCORE_THR", "1.25", 0.25f, 1.0f, false},
        {"TESVANI_FACE_SCORE_THR", "1", 0.0f, 1.0f, false},
        {"TESVANI_FACE_SCORE_THR", "-0.3", -0.3f, 1.0f, false},
        {"TESVANI_FACE_SCORE_THR", "+0.4", 0.4f, 1.0f, false},
        // Not a number would leave no threshold a face could pass: treated as unreadable.
        {"TESVANI_FACE_SCORE_THR", "nan", 0.2f, 1.0f, false},
        {"TESVANI_FACE_SCORE_THR", "inf", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SCALE", "0.5", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SCALE", "5", 0.2f, 3.0f, false},
        {"TESVANI_FACE_BBOX_SCALE", "2.5", 0.2f, 2.5f, false},
        {"TESVANI_FACE_BBOX_SCALE", "nan", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SCALE", "2x", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SQUARE", "No", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SQUARE", "0", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SQUARE", "", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SQUARE", "FALSE", 0.2f, 1.0f, false},
        {"TESVANI_FACE_BBOX_SQUARE", "yes", 0.2f, 1.0f, true},
        {"TESVANI_FACE_BBOX_SQUARE", "2", 0.2f, 1.0f, true},
    };
    // All three are cleared first, so a value from the surrounding shell cannot change the rows
    // that test another variable.
    ScopedEnv thr("TESVANI_FACE_SCORE_THR", std::nullopt);
    ScopedEnv scale("TESVANI_FACE_BBOX_SCALE", std::nullopt);
    ScopedEnv square("TESVANI_FACE_BBOX_SQUARE", std::nullopt);
    for (const auto& c : cases) {
        // The setting must end with each pass: the scale rows, for instance, expect the threshold
        // to be back at 0.2.
        ScopedEnv set(c.variable, c.value);
        const FaceSettings settings = read_settings();
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
        EXPECT_FLOAT_EQ(settings.decoder_threshold(), c.threshold);
        EXPECT_EQ(settings.bbox_scale, c.scale);
        EXPECT_EQ(settings.bbox_square, c.square);
    }
}

//! Checks that `crop` is the w x h region of `image` at (x, y).
void expect_region(const RgbImage& image, const RgbImage& crop, uint32_t x, uint32_t y, uint32_t w,
                   uint32_t h) {
    // A failed ASSERT leaves only this helper, not the test that called it, so later regions are
    // still checked.
    ASSERT_EQ(crop.width, w);
    ASSERT_EQ(crop.height, h);
    // An empty crop has no pixels, and w - 1 would wrap around to a huge unsigned value.
    if (w == 0 || h == 0) return;
    // Two opposite corners and an inner point reveal a shifted or wrongly strided copy.
    for (auto [cx, cy] : {std::pair<uint32_t, uint32_t>{0, 0}, {w - 1, h - 1}, {w / 2, h / 3}}) {
        EXPECT_EQ(crop.at(cx, cy)[0], image.at(x + cx, y + cy)[0]);
        EXPECT_EQ(crop.at(cx, cy)[1], image.at(x + cx, y + cy)[1]);
        EXPECT_EQ(crop.at(cx, cy)[2], image.at(x + cx, y + cy)[2]);
    }
}

TEST(NnFaceCrops, ExpandedAndSquareCropsOfABox) {
    const RgbImage image = nn::test::gradient(200, 200);
    struct Case {
        float x1, y1, x2, y2, k;
        bool square;
        uint32_t x, y, w, h;
    };
    // Squares are moved and scaled boxes are cut. The 40 x 80 box centred on (30, 60) becomes an
    // 80 x 80 square from x = -10, which is shifted to 0 at full width. With k = 2 it spans -10 to
    // 70 and -20 to 140, and the parts below 0 are lost, leaving 70 x 140.
    const Case expanded[] = {
        {10, 20, 50, 100, 1, false, 10, 20, 40, 80},
        {10, 20, 50, 100, 1, true, 0, 20, 80, 80},  // the square starts at the left edge
        {10, 20, 50, 100, 2, false, 0, 0, 70, 140},
        {150, 150, 250, 260, 1, false, 150, 150, 50, 50},  // cut by the right and bottom edges
        {300, 20, 340, 60, 1, false, 200, 20, 0, 40},       // right of the image: width 0
        {NAN, 20, 50, 100, 1, false, 0, 20, 200, 80},  // a missing edge falls back to the border
    };
    for (const auto& c : expanded) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " k=" << c.k << " sq=" << c.square);
        expect_region(image, expanded_crop(image, c.x1, c.y1, c.x2, c.y2, c.k, c.square), c.x, c.y,
                      c.w, c.h);
    }
    // The square crop keeps its whole side when it would start outside the image.
    expect_region(image, square_crop(image, 10, 20, 50, 100), 0, 20, 80, 80);
    // The side is the longer edge, 40, centred on (120, 50), so y starts at 30.
    expect_region(image, square_crop(image, 100, 40, 140, 60), 100, 30, 40, 40);
    // Past the right and bottom edges the square is cut, not moved back: only 10 of its 40 pixels
    // remain.
    expect_region(image, square_crop(image, 190, 190, 230, 230), 190, 190, 10, 10);
}

TEST(NnFaceBbox, CropClipsToTheImageInItsOwnLayout) {
    tesvani::test::init_images();
    const auto rgba = tesvani::test::gradient(100, 80, image_ops::PixelLayout::Rgba8);
    struct Case {
        Bbox box;
        uint32_t x, y, w, h;
    };
    // A reversed box gives width 0 at its left edge, and one beyond the right edge gives width 0
    // at x = 100. With all edges NaN the whole image is returned.
    const Case cases[] = {
        {{-5, 10, 30, 40, 0.9f}, 0, 10, 30, 30},
        {{50, 10, 500, 40, 0.9f}, 50, 10, 50, 30},
        {{50, 10, 40, 40, 0.9f}, 50, 10, 0, 30},
        {{200, 10, 300, 40, 0.9f}, 100, 10, 0, 30},
        {{NAN, NAN, NAN, NAN, 0}, 0, 0, 100, 80},
    };
    for (const auto& c : cases) {
        const auto crop = c.box.crop(rgba);
        EXPECT_EQ(crop.layout, image_ops::PixelLayout::Rgba8);
        ASSERT_EQ(crop.width, c.w);
        ASSERT_EQ(crop.height, c.h);
        if (c.w == 0) continue;
        // Byte offsets of the crop's last pixel, 4 bytes each. In the first case the crop offset
        // is (29 * 30 + 29) * 4 = 3596 and the source offset (39 * 100 + 29) * 4 = 15716, where
        // 100 is the source width.
        const size_t last = (size_t(c.h - 1) * c.w + (c.w - 1)) * 4;
        const size_t source = (size_t(c.y + c.h - 1) * 100 + (c.x + c.w - 1)) * 4;
        for (size_t b = 0; b < 4; ++b) EXPECT_EQ(crop.data[last + b], rgba.data[source + b]);
    }
}

TEST(NnFaceBbox, JsonWriterKeepsKeyOrderAndWidensToDouble) {
    // The digits after 0.9123 come from widening the float to double before printing.
    EXPECT_EQ(to_json_text(Bbox{1, -2.5f, 3, 4, 0.9123f}),
              R"({"x1":1.0,"y1":-2.5,"x2":3.0,"y2":4.0,"confidence":0.9122999906539917})");
    const float inf = std::numeric_limits<float>::infinity();
    const std::string text = to_json_text(Bbox{1, 2, 3, NAN, inf});
    EXPECT_EQ(text, R"({"x1":1.0,"y1":2.0,"x2":3.0,"y2":null,"confidence":null})");
    // JSON has no NaN or infinity, so they are written as null, which the reader refuses: such a
    // box cannot be read back.
    EXPECT_EQ(from_json_text(text).error().message(), "invalid type: null, expected f32");
    // A written box reads back unchanged.
    const Bbox box{-10.25f, 7, 33.5f, 1e6f, 0.31f};
    EXPECT_EQ(from_json_text(to_json_text(box)).value(), box);
}

TEST(NnFaceBbox, JsonReaderFormsAndErrors) {
    struct Case {
        const char* text;
        std::optional<Bbox> box;
        const char* error;
    };
    // Objects may carry unknown keys such as id, while arrays go by position and need exactly five
    // numbers. When several fields are missing, the first one is named: x2, not confidence. A
    // repeated key is an error even after all five fields have been read.
    const Case cases[] = {
        {R"({"id":7,"x1":1,"y1":2,"x2":3,"y2":4,"confidence":0.9})", Bbox{1, 2, 3, 4, 0.9f}, ""},
        {R"([1, 2, 3, 4, 0.9])", Bbox{1, 2, 3, 4, 0.9f}, ""},
        {R"([1, 2, 3, 4])", std::nullopt, "invalid length 4, expected struct Bbox with 5 elements"},
        {R"([1, 2, 3, 4, 5, 6])", std::nullopt, "invalid length 6, expected fewer elements in array"},
        {R"({"x1":1,"y1":2,"y2":4})", std::nullopt, "missing field `x2`"},
        {R"({"x1":1,"y1":2,"x2":3,"y2":4,"confidence":1,"y1":5})", std::nullopt,
         "duplicate field `y1`"},
        {R"({"x1":"1","y1":2,"x2":3,"y2":4,"confidence":1})", std::nullopt,
         R"(invalid type: string "1", expected f32)"},
        {R"([1, 2, true, 4, 5])", std::nullopt, "invalid type: boolean `true`, expected f32"},
        {R"("box")", std::nullopt, R"(invalid type: string "box", expected struct Bbox)"},
        {R"(12)", std::nullopt, "invalid type: integer `12`, expected struct Bbox"},
        {R"(1.5)", std::nullopt, "invalid type: floating point `1.5`, expected struct Bbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = from_json_text(c.text);
        if (c.box) {
            ASSERT_TRUE(read.has_value()) << read.error().describe();
            EXPECT_EQ(*read, *c.box);
        } else {
            ASSERT_TRUE(read.has_error());
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
    // The same reader also accepts an already parsed value, here with integers in place of floats.
    EXPECT_EQ(from_json(nlohmann::json::array({1, 2, 3, 4, 5})).value(), (Bbox{1, 2, 3, 4, 5}));
}

TEST(NnFaceUtils, SaturatingConversion) {
    // Fractions are cut off, not rounded. 4294967296 is 2^32, one more than a uint32_t can hold; a
    // plain cast of it, of a NaN or of -1 would be undefined behaviour in C++, so the limits are
    // tested explicitly.
    const std::pair<float, uint32_t> cases[] = {
        {-1.0f, 0u}, {NAN, 0u}, {0.99f, 0u}, {10.6f, 10u}, {4294967296.0f, UINT32_MAX},
        {std::numeric_limits<float>::infinity(), UINT32_MAX}, {-std::numeric_limits<float>::infinity(), 0u},
    };
    for (auto [in, out] : cases) EXPECT_EQ(saturate_u32(in), out) << in;
}

}  // namespace
}  // namespace tesvani::nn::face::utils
