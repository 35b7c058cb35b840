/*
 * Checks the snapping of hex colours to a coarse grid and the making of palettes. Input that is
 * not a hex colour comes back as black with zero values, not as an error. Palettes are compared
 * with fixed texts, so a change to the colour arithmetic shows up here.
 */
#include "image_meta/color.h"

#include <gtest/gtest.h>

namespace tesvani::image_meta::color {
namespace {

TEST(ImageMetaColor, HexColourSnapsToTheOkhslGrid) {
    struct Case {
        const char* input;
        const char* hex;
        double hue, saturation, lightness;
    };
    const Case cases[] = {
        {"#FF0000", "#F40040", 20, 1, 0.55},
        {"#123456", "#132D57", 260, 0.7, 0.2},
        {"ABC", "#A9BCCA", 240, 0.2, 0.75},
        {"#aabbcc", "#A9BCCA", 240, 0.2, 0.75},
        {"zzz", "#000000", 0, 0, 0},
        {"#12345", "#000000", 0, 0, 0},
        {"", "#000000", 0, 0, 0},
        {"#FFFFFF", "#FFFFFF", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto [hex, hsl] = hex_color(c.input);
        EXPECT_EQ(hex, c.hex);
        EXPECT_NEAR(hsl[0], c.hue, 1e-4);
        EXPECT_NEAR(hsl[1], c.saturation, 1e-4);
        EXPECT_NEAR(hsl[2], c.lightness, 1e-4);
    }
    const auto [grey, grey_hsl] = hex_color("#808080");
    // Indexes 1, 3 and 5 are the first digits of red, green and blue in #RRGGBB.
    EXPECT_EQ(grey[1], grey[3]);
    EXPECT_EQ(grey[3], grey[5]);
    EXPECT_EQ(grey_hsl[1], 0.0);
}

TEST(ImageMetaColor, PalettesSpreadHuesEvenly) {
    EXPECT_EQ(palette_n(3), (std::vector<std::string>{"#D70071", "#6D8200", "#007FBB"}));
    EXPECT_EQ(palette_n(1), (std::vector<std::string>{"#D70071"}));
    EXPECT_TRUE(palette_n(0).empty());
    for (const auto& colour : palette_n(5, std::nullopt, 1.0f)) EXPECT_EQ(colour, "#FFFFFF");
    for (const auto& colour : palette_n(5, std::nullopt, 0.0f)) EXPECT_EQ(colour, "#000000");
    for (const auto& colour : palette_n(5, 0.0f, std::nullopt)) EXPECT_EQ(colour, "#777777");
    // The count is limited, not refused: four billion, which still fits 32 bits, gives the
    // maximum.
    EXPECT_EQ(palette_n(4000000000u).size(), MAX_PALETTE_COUNT);
}

}  // namespace
}  // namespace tesvani::image_meta::color
