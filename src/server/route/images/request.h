#pragma once

#include "database/items/images.h"
#include "database/items/images_query.h"
#include "server/read/common.h"

#include <cstdint>
#include <optional>
#include <vector>

// The request records of the image routes and the readers that fill them; the shared readers
// and the chain that runs them are in server/read.
namespace tesvani::server::route::images {

//! Body of the id-list routes: `id`, a list of image (or face) ids.
struct IDQuery {
    std::vector<std::int32_t> id;
};

//! Third query record of the album list: match members by content hash.
struct FindDirIdQuery {
    std::optional<bool> by_hash;
};

using read::Read;

//! The image filter of the query string.
Read<database::items::images::Query> read_filter(const Request& request);
//! `by_hash` of the query string.
Read<FindDirIdQuery> read_dir_query(const Request& request);
//! The JSON body as an id list: an object {"id": [...]} or the array form [[...]].
Read<IDQuery> read_id_body(const Request& request);
//! The JSON body as an image record.
Read<database::items::images::Image> read_image_body(const Request& request);

}  // namespace tesvani::server::route::images
