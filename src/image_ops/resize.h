#pragma once

#include "image_ops/image.h"
#include "utils/error.h"

#include <cstdint>
#include <image_merge/resample.h>
#include <optional>

namespace tesvani::image_ops {

//! Target width and height, then the x and y offsets of the result inside the box.
struct TargetSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;

    bool operator==(const TargetSize&) const = default;
};

//! The thirteen resize modes; the numbers are what callers pass.
enum class ResizeMode : std::uint8_t {
    KeepSize = 0,
    FixedWidth = 1,
    FixedHeight = 2,
    Exact = 3,
    Stretch = 4,
    FixedWidthOverflow = 5,
    FixedHeightOverflow = 6,
    Clamp = 7,
    Fit = 8,
    Contain = 9,
    Fill = 10,
    Cover = 11,
    Percent = 12,
};

//! The target size and offsets of a mode for a source size and a box; `no_enlarge` affects
//! modes 1 to 6 only. Pure arithmetic; never fails.
TargetSize get_size(ResizeMode mode, std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                    std::uint32_t box_height, bool no_enlarge);

//! Resizes to the mode's target size. Filter choice 0: box; 2: Mitchell when enlarging both ways,
//! else Lanczos-3; any other: bilinear. The result is 8-bit RGBA for an RGBA 8-bit source, else
//! 8-bit RGB; an unchanged size gives a copy in the source layout. Fails when the target cannot
//! be allocated.
utils::Result<Image> resize_image_opts(const Image& image, std::uint32_t box_width, std::uint32_t box_height,
                                       ResizeMode mode, std::uint8_t filter, bool no_enlarge);

//! `resize_image_opts` fed one source row at a time, top to bottom, for the 8-bit layouts (L8,
//! La8, Rgb8, Rgba8): the same result without the source held whole.
class RowResize {
public:
    //! Fails for another layout, or with "cannot allocate a WxH image".
    static utils::Result<RowResize> create(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                           std::uint32_t box_width, std::uint32_t box_height, ResizeMode mode,
                                           std::uint8_t filter, bool no_enlarge);
    //! The next source row, in the layout given.
    void push(const std::uint8_t* row);
    //! The result once every row was pushed.
    Image finish();

private:
    RowResize() = default;
    std::uint32_t width_ = 0;
    PixelLayout layout_ = PixelLayout::Rgb8;
    // Absent when the size stays: the rows are then kept as they are.
    std::optional<image_merge::resample::Rows> rows_;
    Image kept_;
    std::vector<std::uint8_t> grey_;
    TargetSize size_;
};

}  // namespace tesvani::image_ops
