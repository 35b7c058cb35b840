/*
 * Builds RGB canvases for images that do not fill their target: tiling, flat colour, or centring
 * with margins coloured from the image's own edges. The edge padding combines the other pieces: it
 * averages an edge line, fills a margin with it and pastes the image between the margins. Filling
 * and pasting clip to the canvas, so their callers need not.
 */
#include "nn/inference/pipeline/utils.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tesvani::nn::inference::pipeline::utils {
namespace {

// The rectangle is half open: x1 and y1 are excluded, so x0 == x1 or y0 == y1 draws nothing.
void fill_rect(RgbImage& canvas, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb colour) {
    for (uint32_t y = y0; y < y1 && y < canvas.height; ++y) {
        for (uint32_t x = x0; x < x1 && x < canvas.width; ++x) {
            uint8_t* p = canvas.at(x, y);
            p[0] = colour[0];
            p[1] = colour[1];
            p[2] = colour[2];
        }
    }
}

}  // namespace

RgbImage filled(uint32_t width, uint32_t height, Rgb colour) {
    RgbImage image = RgbImage::black(width, height);
    fill_rect(image, 0, 0, width, height, colour);
    return image;
}

void paste(RgbImage& canvas, const RgbImage& image, uint32_t left, uint32_t top) {
    // Besides skipping useless work, this keeps the unsigned `canvas.width - left` below from
    // wrapping around.
    if (left >= canvas.width || top >= canvas.height) return;
    const uint32_t w = std::min(image.width, canvas.width - left);
    for (uint32_t y = 0; y < image.height && top + y < canvas.height; ++y) {
        std::memcpy(canvas.at(left, top + y), image.at(0, y), size_t(w) * 3);
    }
}

RgbImage repeat_image(const RgbImage& image, uint32_t width, uint32_t height) {
    assert(!image.empty());
    RgbImage out = RgbImage::black(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src_row = image.at(0, y % image.height);
        uint8_t* dst = out.at(0, y);
        for (uint32_t x = 0; x < width; ++x, dst += 3) {
            std::memcpy(dst, src_row + size_t(x % image.width) * 3, 3);
        }
    }
    return out;
}

Rgb image_edge_average(const RgbImage& image, Line line, Edge edge) {
    assert(!image.empty());
    uint64_t sum[3] = {0, 0, 0};
    const uint32_t count = line == Line::Row ? image.width : image.height;
    // Index of the line that is averaged: 0 for the first, size - 1 for the last. A row is fixed
    // in y and runs over x, a column the reverse.
    const uint32_t fixed = edge == Edge::First ? 0 : (line == Line::Row ? image.height : image.width) - 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = line == Line::Row ? image.at(i, fixed) : image.at(fixed, i);
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
    return {uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)};
}

Rgb image_rgb_average(const RgbImage& image) {
    const size_t count = size_t(image.width) * image.height;
    // Without this an empty image would lead to a division by zero below.
    if (count == 0) return {0, 0, 0};
    uint64_t sum[3] = {0, 0, 0};
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) sum[c] += image.pixels[i * 3 + c];
    }
    return {uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)};
}

RgbImage resize_with_edge_padding(const RgbImage& image, uint32_t width, uint32_t height) {
    const uint32_t w = image.width;
    const uint32_t h = image.height;
    // One side must already equal the canvas and the other must not exceed it: 100 x 60 is
    // accepted for 100 x 100, while 80 x 60 comes back unchanged. This also keeps the unsigned
    // differences below from wrapping.
    if (width < w || height < h || (width != w && height != h) || image.empty()) return image;
    RgbImage canvas = RgbImage::black(width, height);
    const uint32_t dx = (width - w) / 2;
    // Halving rounds down, so an odd spare pixel goes to the far side: height 65 with h = 60
    // leaves 2 rows above and 3 below.
    const uint32_t dy = (height - h) / 2;
    if (h < w) {
        // A spare of 1 gives dy = 0, so there is no margin above to colour and the average need
        // not be computed.
        if (height - h >= 2) {
            fill_rect(canvas, 0, 0, width, dy, image_edge_average(image, Line::Row, Edge::First));
        }
        paste(canvas, image, dx, dy);
        fill_rect(canvas, 0, dy + h, width, height, image_edge_average(image, Line::Row, Edge::Last));
    } else if (w < h) {
        if (width - w >= 2) {
            fill_rect(canvas, 0, 0, dx, height, image_edge_average(image, Line::Column, Edge::First));
        }
        paste(canvas, image, dx, dy);
        // Starts right after the pasted image, so it covers the larger share of an odd spare;
        // nothing is drawn when dx + w equals the width.
        fill_rect(canvas, dx + w, 0, width, height,
                  image_edge_average(image, Line::Column, Edge::Last));
    } else {
        paste(canvas, image, dx, dy);
    }
    return canvas;
}

}  // namespace tesvani::nn::inference::pipeline::utils
