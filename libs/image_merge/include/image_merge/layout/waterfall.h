#pragma once

#include "image_merge/image_merge.h"
#include "image_merge/layout/layout.h"

#include <cstdint>
#include <tuple>
#include <vector>

namespace tesvani::image_merge::layout::waterfall {

//! Column heights of a masonry placement; each placed picture counts with one trailing gap.
class Waterfall {
public:
    //! `columns` columns at height 0 (at least one).
    Waterfall(std::size_t columns, std::uint32_t gap) : column_heights_(columns, 0), gap_(gap) {}

    //! Places a picture in the shortest column (the leftmost among equals): its x, y and column.
    std::tuple<std::uint32_t, std::uint32_t, std::size_t> place_item(std::uint32_t width, std::uint32_t height);
    //! The tallest column's height, 0 without columns.
    std::uint32_t get_container_height() const;

private:
    std::vector<std::uint32_t> column_heights_;
    std::uint32_t gap_;
};

//! The waterfall layout of a checked request (images present, columns at least 1).
Expected<Picture> waterfall(const GridConfig& config, const Opener& opener);

}  // namespace tesvani::image_merge::layout::waterfall
