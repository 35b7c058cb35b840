#pragma once

#include "nn/rgb_image.h"

#include <array>
#include <cstdint>

// Canvas helpers of the adaptive resize.
namespace tesvani::nn::inference::pipeline::utils {

using Rgb = std::array<uint8_t, 3>;

enum class Line { Row, Column };
enum class Edge { First, Last };

//! A width x height image whose pixel (x, y) is the source pixel (x mod w, y mod h).
//! The source must have at least one pixel.
RgbImage repeat_image(const RgbImage& image, uint32_t width, uint32_t height);

//! The per-channel average, rounded down, of the first or last row or column.
Rgb image_edge_average(const RgbImage& image, Line line, Edge edge);

//! The per-channel average of all pixels, rounded down; black for an empty image.
Rgb image_rgb_average(const RgbImage& image);

//! The image centred on a width x height canvas whose margins take the average colour of the
//! nearest edge line; an unchanged copy when the image does not span the canvas on one axis.
RgbImage resize_with_edge_padding(const RgbImage& image, uint32_t width, uint32_t height);

//! A width x height image of one colour.
RgbImage filled(uint32_t width, uint32_t height, Rgb colour);

//! Copies `image` onto `canvas` with its top-left corner at (left, top), clipped to the canvas.
void paste(RgbImage& canvas, const RgbImage& image, uint32_t left, uint32_t top);

}  // namespace tesvani::nn::inference::pipeline::utils
