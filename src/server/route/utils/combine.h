#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/error.h"
#include "server/request.h"

#include <image_merge/layout/layout.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::server {
struct DatabaseConnectionExt;
}

// Collages of chosen photos written to a file: into a caller's folder or the cache's "./temp".
namespace tesvani::server::route::utils {

//! The query of POST /combine_images.
struct CombineImagesQuery {
    std::optional<std::string> output;
    std::optional<std::string> fmt;
    std::optional<std::uint8_t> quality;
};

//! The body: library image ids beside the collage request.
struct CombineImagesConfig {
    std::optional<std::vector<std::int32_t>> id;
    image_merge::layout::GridConfig grid;
};

//! At most this many pictures go into one collage.
constexpr std::size_t MAX_COMBINE_PICTURES = 1000;
//! The pictures of one collage may hold at most this many pixels together (their headers say).
constexpr std::uint64_t MAX_COMBINE_PIXELS = std::uint64_t{1} << 30;

::tesvani::utils::Result<CombineImagesQuery, error::Error> read_combine_query(const Request& request);
::tesvani::utils::Result<CombineImagesConfig, error::Error> read_combine_config(const Request& request);

//! Opens `folder / (stem + "." + extension)` for writing, created new: a taken name becomes
//! stem_1, stem_2 … so that no file is ever replaced. Returns the descriptor and the path.
::tesvani::utils::Result<std::pair<int, std::string>> create_exclusive(const std::string& folder,
                                                                       const std::string& stem,
                                                                       const std::string& extension);

//! POST /combine_images: {"message": "ok", "path": the file (null in a caller's folder)}.
error::HandlerResult combine_images(const DatabaseConnectionExt* db, CombineImagesQuery query,
                                    CombineImagesConfig config);

}  // namespace tesvani::server::route::utils
