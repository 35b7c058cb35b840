#pragma once

#include "database/connection.h"
#include "database/entity/images.h"
#include "database/entity/virtual_directories.h"
#include "database/items/images_query.h"
#include "database/query/pagination.h"
#include "database/read_cache.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads of shared albums and their members for the public pages. Nothing here writes.
namespace tesvani::database::items::shared_albums {

using Album = entity::virtual_directories::Model;
using ImageRow = entity::images::Model;

//! What the public routes keep between requests: each result belongs to the read-only
//! connection that read it and is used only while nothing has been committed since.
struct KeptReads {
    ReadCache<std::optional<Album>> albums{64};
    ReadCache<std::vector<std::int32_t>> orders{32};
    ReadCache<std::vector<std::string>> members{256};
};

//! The first album whose share key equals `key` (exact text), shared or soft-deleted alike;
//! none when no album carries that key. With `kept`, reused while the database is unchanged.
utils::Result<std::optional<Album>> find_shared(Session& session, std::string_view key,
                                                KeptReads* kept = nullptr);
//! Every album that has a share key, in database order.
utils::Result<std::vector<Album>> list_shared(Session& session);

//! One page of the album's images under the filter (rows without their vectors), ordered by the
//! page's column and then by path. With `kept`, the album's order is read once and reused
//! while the database is unchanged.
utils::Result<std::vector<ImageRow>> images_page(Session& session, std::int32_t album_id,
                                                 const images::Query& filter,
                                                 const query::pagination::Pagination& page,
                                                 KeptReads* kept = nullptr);
//! The same page handed to `out` row by row as it is read.
utils::Result<void> images_page(Session& session, std::int32_t album_id, const images::Query& filter,
                                const query::pagination::Pagination& page, KeptReads* kept,
                                RowSink& out);
//! The number of the album's images under the filter.
utils::Result<std::int64_t> images_count(Session& session, std::int32_t album_id,
                                         const images::Query& filter);
//! Every image of the album under the filter, in database order (rows without their vectors).
utils::Result<std::vector<ImageRow>> images_all(Session& session, std::int32_t album_id,
                                                const images::Query& filter);

//! Member paths of the album for an export, the trash left out: all of them when `all` or `ids` is empty, else
//! those whose path is the path of one of the images `ids`. Database order; at most `cap` + 1
//! paths are read, so that a caller can tell "more than cap".
utils::Result<std::vector<std::string>> export_paths(Session& session, std::int32_t album_id,
                                                     const std::vector<std::int32_t>& ids,
                                                     bool all, std::size_t cap);

//! The member paths of the album that equal one of `paths`, the trash left out. With `kept`, reused while the
//! database is unchanged.
utils::Result<std::vector<std::string>> members_among(Session& session, std::int32_t album_id,
                                                      const std::vector<std::string>& paths,
                                                      KeptReads* kept = nullptr);

//! The path of image `image_id` when it is a member of the album out of the trash; none
//! otherwise.
utils::Result<std::optional<std::string>> member_image_path(Session& session, std::int32_t album_id,
                                                            std::int32_t image_id);
//! The id of the image at `path` when it is a member of the album out of the trash; none
//! otherwise.
utils::Result<std::optional<std::int32_t>> member_image_id(Session& session, std::int32_t album_id,
                                                           const std::string& path);

//! Every album name that is not null, in database order (albums of every kind, deleted too).
utils::Result<std::vector<std::string>> album_names(Session& session);

//! One page of the images whose content is a member of an album named exactly `name`, each
//! image once, ordered by the page's ordering.
utils::Result<std::vector<ImageRow>> images_of_albums_named(
    Session& session, const std::string& name, const query::pagination::Pagination& page);

}  // namespace tesvani::database::items::shared_albums
