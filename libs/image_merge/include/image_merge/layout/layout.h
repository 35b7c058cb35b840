#pragma once

#include "image_merge/image_merge.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Grid and waterfall collages.
namespace tesvani::image_merge::layout {

//! The collage request.
struct GridConfig {
    std::vector<std::string> images;
    std::optional<std::uint32_t> columns;
    std::optional<std::uint32_t> rows;
    std::optional<std::uint32_t> gap;
    std::optional<std::string> bg_image;
    std::optional<std::uint32_t> bg_image_blur;
    std::optional<std::uint32_t> bg_image_opacity;
    std::optional<std::string> bg_color;
    std::optional<std::string> cell_color;
    std::optional<std::string> border_color;
    std::optional<std::uint32_t> border_width;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::string> resize_mode;
    std::optional<std::string> reference_size;
    std::optional<bool> waterfall;
    std::optional<bool> waterfall_fixed_width;
};

//! Reads a request object: `images` required, other keys optional or null, unknown keys ignored.
Expected<GridConfig, std::string> read_grid_config(const nlohmann::json& value);

//! Composes the pictures (opened in order with `opener`) into one RGBA picture.
Expected<Picture> grid(GridConfig config, const Opener& opener);

//! The column and row counts of a grid of `count` pictures.
std::pair<std::uint32_t, std::uint32_t> get_cols_and_rows(std::uint32_t count, std::uint32_t columns,
                                                          std::uint32_t rows);
//! The cell size that keeps the grid within the limits (32768 without one), keeping its aspect.
std::pair<std::uint32_t, std::uint32_t> get_cell_size(std::uint32_t columns, std::uint32_t rows,
                                                      std::uint32_t cell_width, std::uint32_t cell_height,
                                                      std::uint32_t gap, std::uint32_t border_width,
                                                      std::optional<std::uint32_t> max_width,
                                                      std::optional<std::uint32_t> max_height);
//! Draws the background picture (covering, blurred, with opacity) or else the colour. Never fails.
void draw_background(Picture& canvas, const std::optional<std::string>& bg_image,
                     std::optional<std::uint32_t> bg_image_blur, std::optional<std::uint32_t> bg_image_opacity,
                     const std::optional<std::string>& bg_color, const Opener& opener);
//! Fills the outer `border_width` pixels with the colour (no blending); nothing for an empty or
//! unparsable colour.
void draw_border(Picture& canvas, std::uint32_t border_width, const std::string& border_color);

//! A CSS colour (names, #hex, rgb(), rgba(), hsl(), hsla()) as 8-bit RGBA; absent when unparsable.
std::optional<std::array<std::uint8_t, 4>> parse_color(const std::string& text);
//! The reference width and height of the pictures: "min", "max", else the rounded average.
std::pair<std::uint32_t, std::uint32_t> reference_size(const std::vector<Picture>& pictures,
                                                       const std::optional<std::string>& mode);

}  // namespace tesvani::image_merge::layout
