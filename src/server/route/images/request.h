#pragma once

#include "database/items/images.h"
#include "database/items/images_query.h"
#include "database/query/identifiers_body.h"
#include "image_meta/exif_data.h"
#include "server/read/common.h"
#include "utils/export_option.h"
#include "vector/grouping.h"

#include <cstdint>
#include <optional>
#include <string>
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

//! Query of the colour clustering acknowledgement.
struct ColorQuery {
    std::optional<float> epsilon;
    std::optional<std::uint64_t> min_cluster_size;
    std::optional<std::uint64_t> min_samples;
};

//! Query of the place classification trigger.
struct GeoQuery {
    std::optional<std::uint8_t> zoom;
    std::optional<double> radius;
    std::optional<bool> reset;
};

//! Query of the similar-image listing and the person and similar-image triggers.
struct SimilarityQuery {
    std::optional<float> similarity_threshold;
    std::optional<bool> reset;
};

//! Query of the time clustering: "h", "m" or anything else (days), and the grid of offsets.
struct TimeQuery {
    std::string group_by;
    std::optional<std::int64_t> round_interval;
};

//! Query of the semantic text search.
struct SearchQuery {
    std::optional<float> threshold;
    std::optional<std::uint64_t> max_neighbors;
    std::string search;
};

//! Body of the vector searches: the query vector, a similarity threshold and a row limit.
struct FeatureQuery {
    std::vector<float> features;
    std::optional<float> threshold;
    std::optional<std::int32_t> max;
};

//! Body of the smart-album grouping triggers.
using ZeroShotConfig = vector::grouping::ZeroShotConfig;

//! Folders to tag (body) or to clear of tags (query string, where `paths` cannot be given).
struct TaggingConfig {
    std::optional<bool> is_chinese;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> path;
};

//! Body of the metadata writes: image (or album) ids and the metadata to write.
struct ExifConfig {
    std::vector<std::int32_t> id;
    std::optional<bool> replace_keywords;
    image_meta::ExifData exif;
};

//! Body of the export: the images, the destination and the re-encoding options.
struct ExportConfig {
    std::vector<std::int32_t> id;
    std::string to;
    std::optional<std::string> zip;
    std::optional<bool> browser;
    std::optional<utils::export_::ExportOption> option;
};

using read::Read;

//! The image filter of the query string.
Read<database::items::images::Query> read_filter(const Request& request);
//! `by_hash` of the query string.
Read<FindDirIdQuery> read_dir_query(const Request& request);
//! The JSON body as an id list: an object {"id": [...]} or the array form [[...]].
Read<IDQuery> read_id_body(const Request& request);
//! The JSON body as record ids, read like `read_id_body`.
Read<database::query::IdentifiersBody> read_identifiers_body(const Request& request);
Read<ColorQuery> read_color_query(const Request& request);
Read<GeoQuery> read_geo_query(const Request& request);
Read<SimilarityQuery> read_similarity_query(const Request& request);
Read<TimeQuery> read_time_query(const Request& request);
Read<SearchQuery> read_search_query(const Request& request);
//! `TaggingConfig` from the query string; any `paths` key is refused.
Read<TaggingConfig> read_tagging_query(const Request& request);
//! The path capture `hash`.
Read<std::string> read_path_hash(const Request& request);

Read<FeatureQuery> read_feature_body(const Request& request);
Read<ZeroShotConfig> read_zero_shot_body(const Request& request);
Read<TaggingConfig> read_tagging_body(const Request& request);
Read<ExifConfig> read_exif_body(const Request& request);
//! Only an object; members other than the four own ones are offered to the export options,
//! which are simply absent when they do not read.
Read<ExportConfig> read_export_body(const Request& request);
//! The JSON body as an image record.
Read<database::items::images::Image> read_image_body(const Request& request);

}  // namespace tesvani::server::route::images
