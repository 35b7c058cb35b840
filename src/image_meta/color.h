#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Colours snapped to a coarse Okhsl grid, and palettes of evenly spread hues.
namespace tesvani::image_meta::color {

//! The largest palette served; larger counts are cut to it so a request cannot exhaust memory.
constexpr std::uint32_t MAX_PALETTE_COUNT = 4096;

//! Snaps a "#RRGGBB" or "#RGB" colour (the "#" optional; anything else reads as black) to hue
//! steps of 20 degrees and saturation and lightness steps of 0.05. Returns the snapped colour as
//! "#RRGGBB" and its hue, saturation and lightness.
std::pair<std::string, std::array<double, 3>> hex_color(std::string text);

//! `count` colours (at most MAX_PALETTE_COUNT) of one saturation and lightness, hues spread
//! evenly from 0 degrees, as "#RRGGBB" texts.
std::vector<std::string> palette_n(std::uint32_t count, std::optional<float> saturation = std::nullopt,
                                   std::optional<float> lightness = std::nullopt);

}  // namespace tesvani::image_meta::color
