/*
 * Builds a collage in columns, putting each picture into the column that is shortest at that
 * moment, and paints it on one four-channel canvas. The pictures are opened, scaled to a common
 * column width and placed; unless fixed widths are asked for, shorter columns are then enlarged
 * until the columns end level. Positions and sizes are settled before the canvas is allocated, and
 * the first picture that cannot be opened or scaled ends the whole run with its error.
 */
#include "image_merge/layout/waterfall.h"

#include "image_merge/resize.h"

#include <fmt/core.h>

#include <algorithm>

namespace tesvani::image_merge::layout::waterfall {
namespace {

// Position inside the border; the border width is added when painting.
struct Placed {
    std::int64_t x = 0;
    std::int64_t y = 0;
    Picture picture;
};

}  // namespace

// Ties go to the leftmost column, and x assumes that items share one width. With gap 10, width 100
// and column heights {0, 0}, an item 50 high lands at (0, 0) and leaves {60, 0}; the next lands at
// (110, 0). There must be at least one column, as the minimum is dereferenced.
std::tuple<std::uint32_t, std::uint32_t, std::size_t> Waterfall::place_item(std::uint32_t width, std::uint32_t height) {
    const auto shortest = std::min_element(column_heights_.begin(), column_heights_.end());
    const auto index = static_cast<std::size_t>(shortest - column_heights_.begin());
    const std::uint32_t x = static_cast<std::uint32_t>(index) * (width + gap_);
    const std::uint32_t y = *shortest;
    *shortest += height + gap_;
    return {x, y, index};
}

// The result still includes the gap below the lowest item, which the caller takes off.
std::uint32_t Waterfall::get_container_height() const {
    if (column_heights_.empty()) return 0;
    return *std::max_element(column_heights_.begin(), column_heights_.end());
}

Expected<Picture> waterfall(const GridConfig& config, const Opener& opener) {
    const std::size_t n = config.images.size();
    // The column count must be set, and neither it nor the picture list may be empty, because c
    // serves as a divisor and sizes the vectors below.
    const std::size_t c = std::min<std::size_t>(*config.columns, n);
    const std::uint32_t g = config.gap.value_or(0);
    const std::uint32_t b = config.border_width.value_or(0);

    std::vector<Picture> pictures;
    for (const std::string& path : config.images) {
        auto opened = opener(path);
        if (!opened) return GridError(GridError::Kind::OpenError, opened.error());
        pictures.push_back(std::move(*opened));
    }
    const std::uint32_t reference_width = reference_size(pictures, config.reference_size).first;

    std::uint32_t column_width;
    std::uint64_t width;
    const std::uint64_t spacing = 2ull * b + (c - 1) * std::uint64_t{g};
    // With a limit of 1000, three columns, gap 10 and border 5, spacing is 30 and each column gets
    // 323; the leftover pixel stays in the width. A column width of 0 makes the scaling below fail
    // with SizeError.
    if (config.max_width) {
        // A limit that leaves no room for the columns gives them no width.
        column_width = *config.max_width > spacing ? static_cast<std::uint32_t>((*config.max_width - spacing) / c) : 0;
        width = *config.max_width;
    } else {
        column_width = reference_width;
        width = c * (std::uint64_t{column_width} + g) - g + 2ull * b;
    }

    for (Picture& picture : pictures) {
        const std::uint32_t target = picture.width == 0 ? 0 : (picture.height * column_width) / picture.width;
        // Fitting pads to the exact box, so pictures leave here exactly column_width wide. A
        // target height of 0 ends the collage with SizeError.
        auto scaled = resize::resize(std::move(picture), column_width, target, false);
        if (!scaled) return scaled.error();
        picture = std::move(*scaled);
    }

    Waterfall placement(c, g);
    std::vector<std::vector<Placed>> columns(c);
    // Real lower edges, without the trailing gap that the placement heights carry.
    std::vector<std::uint64_t> bottoms(c, 0);
    for (Picture& picture : pictures) {
        const auto [x, y, column] = placement.place_item(picture.width, picture.height);
        bottoms[column] = std::max<std::uint64_t>(bottoms[column], std::uint64_t{y} + picture.height);
        columns[column].push_back(Placed{x, y, std::move(picture)});
    }

    const std::uint64_t tallest = *std::max_element(bottoms.begin(), bottoms.end());
    const bool aligned = std::all_of(bottoms.begin(), bottoms.end(), [&](std::uint64_t v) { return v == tallest; });
    if (!config.waterfall_fixed_width.value_or(false) && !aligned) {
        for (std::size_t k = 0; k < c; ++k) {
            if (bottoms[k] == tallest || columns[k].empty()) continue;
            // A column ending at 200 beside one ending at 300 grows by 1.5, so its width goes from
            // 100 to 150.
            const float r = static_cast<float>(tallest) / static_cast<float>(bottoms[k]);
            std::uint32_t new_width = 0;
            for (const Placed& placed : columns[k])
                new_width = std::max(new_width, resize::ceil_saturated(static_cast<float>(placed.picture.width) * r));
            std::int64_t running = 0;
            for (std::size_t i = 0; i < columns[k].size(); ++i) {
                Placed& placed = columns[k][i];
                placed.y = running;
                const bool last = i + 1 == columns[k].size();
                // Gaps are not enlarged, so the last picture takes whatever is left. Two pictures
                // 95 high with gap 10, stretched from 200 to 300, become 143 and 147: 143 + 10 +
                // 147 = 300.
                std::int64_t height = last ? static_cast<std::int64_t>(tallest) - running
                                           : resize::ceil_saturated(static_cast<float>(placed.picture.height) * r);
                // Rounded-up heights above can leave the last picture no room; it keeps one row.
                height = std::clamp<std::int64_t>(height, 1, 0xffffffffll);
                auto rebuilt = resize::resize(std::move(placed.picture), new_width, static_cast<std::uint32_t>(height), true);
                if (!rebuilt) return rebuilt.error();
                placed.picture = std::move(*rebuilt);
                running += height + g;
            }
        }
        // Columns may now differ in width, so the x positions and the total width are worked out
        // afresh; the total can exceed the configured limit.
        std::int64_t running_x = 0;
        width = 2ull * b + (c - 1) * std::uint64_t{g};
        for (auto& column : columns) {
            std::uint32_t widest = 0;
            for (Placed& placed : column) {
                placed.x = running_x;
                widest = std::max(widest, placed.picture.width);
            }
            running_x += widest + g;
            if (!column.empty()) width += column.front().picture.width;
        }
    }

    // The placement heights predate the stretching but still apply, since shorter columns were
    // stretched to the tallest one.
    const std::uint64_t height = std::uint64_t{placement.get_container_height()} - g + 2ull * b;
    // The product is evaluated after both sides are known to fit 32 bits, so it cannot overflow 64
    // bits.
    if (width > 0xffffffffu || height > 0xffffffffu || width * height > MAX_PICTURE_PIXELS) {
        return GridError(GridError::Kind::ResizeError,
                         fmt::format("a collage of {}x{} pixels is too large", width, height));
    }
    Picture canvas = Picture::blank(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 4);
    draw_background(canvas, config.bg_image, config.bg_image_blur, config.bg_image_opacity, config.bg_color, opener);
    for (const auto& column : columns) {
        for (const Placed& placed : column) resize::composite(canvas, placed.picture, placed.x + b, placed.y + b);
    }
    draw_border(canvas, b, config.border_color.value_or(""));

    if (config.max_width && width > *config.max_width) {
        // A failed scaling leaves the full-size collage as the result.
        auto scaled = resize::resize_fixed_width(canvas, *config.max_width);
        if (scaled) return scaled;
    }
    return canvas;
}

}  // namespace tesvani::image_merge::layout::waterfall
