/*
 * Turns query strings and JSON bodies into the typed records of the image routes. The `from_json`
 * overloads are picked up by `read::json_body` through each record's namespace and throw
 * `read::FieldError` when a body does not fit. The query readers parse the string once, take one
 * key after another and return the first error. The export body is read by hand, because its
 * options share one object with its own fields.
 */
#include "server/route/images/request.h"

#include "server/read/json.h"
#include "server/read/query.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string_view>

namespace tesvani::server::route::images {

namespace {

// An id list body of the record `name`; the array form fills the fields in order.
void read_id_list(const nlohmann::json& body, std::string_view name, std::vector<std::int32_t>& ids) {
    // The outer array stands for the record and its single element for the `id` field. [[3, 5]]
    // gives the ids 3 and 5, [3, 5] fails with length 2, and [3] passes the length checks but
    // fails because 3 is not a sequence.
    if (body.is_array()) {
        if (body.empty()) {
            throw read::FieldError(fmt::format("invalid length 0, expected struct {} with 1 element", name));
        }
        if (body.size() > 1) {
            throw read::FieldError(fmt::format(
                "invalid length {}, expected struct {} with 1 element", body.size(), name));
        }
        if (!body[0].is_array()) throw read::FieldError("id: invalid type, expected a sequence");
        for (std::size_t i = 0; i < body[0].size(); ++i) {
            std::int32_t value = 0;
            // The label names the element being read, such as id[1] for the second one.
            read::convert(body[0][i], fmt::format("id[{}]", i), value);
            ids.push_back(value);
        }
        return;
    }
    if (!body.is_object()) throw read::FieldError(fmt::format("invalid type, expected struct {}", name));
    auto it = body.find("id");
    if (it == body.end()) throw read::FieldError("missing field `id`");
    // A null `id` is refused here too, but an empty list passes, so {"id": []} yields no ids.
    // Handlers must cope with that.
    if (!it->is_array()) throw read::FieldError("id: invalid type, expected a sequence");
    ids.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        std::int32_t value = 0;
        read::convert((*it)[i], fmt::format("id[{}]", i), value);
        // Values are appended and the vector is not cleared first, so callers pass an empty one.
        ids.push_back(value);
    }
}

}  // namespace

void from_json(const nlohmann::json& body, IDQuery& out) { read_id_list(body, "IDQuery", out.id); }

}  // namespace tesvani::server::route::images

namespace tesvani::database::query {

// Found by the JSON body reader through the record's namespace.
void from_json(const nlohmann::json& body, IdentifiersBody& out) {
    // Shares the reader of `IDQuery`; only the record name in the error messages differs.
    server::route::images::read_id_list(body, "IdentifiersBody", out.id);
}

}  // namespace tesvani::database::query

namespace tesvani::server::route::images {

namespace {

// The object form of a body record. The array form fills the fields in declaration order and
// must give every one of them (null for none); `storage` holds the object it is turned into.
const nlohmann::json& object_form(const nlohmann::json& body,
                                  std::initializer_list<const char*> fields,
                                  std::string_view record, nlohmann::json& storage) {
    // The result refers either to `body` or to `storage`, so both must outlive its use. That is
    // why callers declare `storage` before the call.
    if (body.is_object()) return body;
    if (!body.is_array()) throw read::FieldError(fmt::format("invalid type, expected {}", record));
    // Must come before the copy loop, which indexes `body` without a bounds check of its own.
    if (body.size() != fields.size()) {
        throw read::FieldError(fmt::format("invalid length {}, expected {} with {} element{}",
                                           body.size(), record, fields.size(),
                                           fields.size() == 1 ? "" : "s"));
    }
    storage = nlohmann::json::object();
    std::size_t i = 0;
    // With the fields features, threshold and max, the body [[0.1, 0.2], null, 5] becomes
    // {"features": [0.1, 0.2], "threshold": null, "max": 5}. Reordering a field list therefore
    // changes what array bodies mean.
    for (const char* key : fields) storage[key] = body[i++];
    return storage;
}

// The largest edge an export may ask for; the encoders cannot hold much more.
constexpr std::uint32_t MAX_EXPORT_EDGE = 16384;

}  // namespace

void from_json(const nlohmann::json& body, FeatureQuery& out) {
    nlohmann::json storage;
    const auto& object =
        object_form(body, {"features", "threshold", "max"}, "struct FeatureQuery", storage);
    // Only `features` is required; the other two may be missing from an object.
    read::field(object, "features", out.features);
    read::optional_field(object, "threshold", out.threshold);
    read::optional_field(object, "max", out.max);
}

void from_json(const nlohmann::json& body, TaggingConfig& out) {
    nlohmann::json storage;
    const auto& object =
        object_form(body, {"is_chinese", "paths", "path"}, "struct TaggingConfig", storage);
    // No field is required in the object form, yet an array must still have three elements.
    read::optional_field(object, "is_chinese", out.is_chinese);
    read::optional_field(object, "paths", out.paths);
    read::optional_field(object, "path", out.path);
}

void from_json(const nlohmann::json& body, ExifConfig& out) {
    nlohmann::json storage;
    const auto& object =
        object_form(body, {"id", "replace_keywords", "exif"}, "struct ExifConfig", storage);
    read::field(object, "id", out.id);
    read::optional_field(object, "replace_keywords", out.replace_keywords);
    auto exif = object.find("exif");
    if (exif == object.end()) throw read::FieldError("missing field `exif`");
    // This parser reports failure as a result instead of throwing. The error is rethrown as a
    // `FieldError`, with the field name in front, so that it travels the same way as those of the
    // other fields.
    auto data = image_meta::from_json(*exif);
    if (!data) throw read::FieldError("exif: " + data.error().describe());
    out.exif = std::move(*data);
}

}  // namespace tesvani::server::route::images

namespace tesvani::vector::grouping {

// Lives in this namespace because the routes' `ZeroShotConfig` is an alias of the type declared
// here, and argument-dependent lookup searches the namespace of the real type.
void from_json(const nlohmann::json& body, ZeroShotConfig& out) {
    nlohmann::json storage;
    const auto& object = server::route::images::object_form(
        body, {"folder", "dir_id", "threshold"}, "struct ZeroShotConfig", storage);
    server::read::optional_field(object, "folder", out.folder);
    server::read::optional_field(object, "dir_id", out.dir_id);
    server::read::optional_field(object, "threshold", out.threshold);
}

}  // namespace tesvani::vector::grouping

namespace tesvani::server::route::images {

Read<database::items::images::Query> read_filter(const Request& request) {
    using database::items::images::Query;
    return read::query_record<Query, &Query::from_pairs>(request);
}

Read<FindDirIdQuery> read_dir_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    // The check below catches a failed read; the value itself goes into an optional field, whose
    // default is chosen by the handler.
    auto by_hash = query->boolean("by_hash");
    if (!by_hash) return std::move(by_hash).error();
    return FindDirIdQuery{*by_hash};
}

Read<IDQuery> read_id_body(const Request& request) { return read::json_body<IDQuery>(request); }

Read<database::query::IdentifiersBody> read_identifiers_body(const Request& request) {
    return read::json_body<database::query::IdentifiersBody>(request);
}

Read<ColorQuery> read_color_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto epsilon = query->f32("epsilon");
    if (!epsilon) return std::move(epsilon).error();
    auto min_cluster_size = query->u64("min_cluster_size");
    if (!min_cluster_size) return std::move(min_cluster_size).error();
    auto min_samples = query->u64("min_samples");
    if (!min_samples) return std::move(min_samples).error();
    // Values are matched to fields by position. The last two have the same type, so swapping them
    // would still compile.
    return ColorQuery{*epsilon, *min_cluster_size, *min_samples};
}

Read<GeoQuery> read_geo_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto zoom = query->u8("zoom");
    if (!zoom) return std::move(zoom).error();
    auto radius = query->f64("radius");
    if (!radius) return std::move(radius).error();
    auto reset = query->boolean("reset");
    if (!reset) return std::move(reset).error();
    // Keeps the declaration order of `GeoQuery`, as the braces fill the fields by position.
    return GeoQuery{*zoom, *radius, *reset};
}

Read<SimilarityQuery> read_similarity_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    // The key is `similarity_threshold` here, whereas the text search reads plain `threshold`.
    auto threshold = query->f32("similarity_threshold");
    if (!threshold) return std::move(threshold).error();
    auto reset = query->boolean("reset");
    if (!reset) return std::move(reset).error();
    return SimilarityQuery{*threshold, *reset};
}

Read<TimeQuery> read_time_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    // `group_by` is a plain string with no way to say "not given", so it goes through `required`;
    // `round_interval` may stay empty.
    auto group_by = read::required(query->text("group_by"), "group_by");
    if (!group_by) return std::move(group_by).error();
    auto round = query->i64("round_interval");
    if (!round) return std::move(round).error();
    return TimeQuery{std::move(*group_by), *round};
}

Read<SearchQuery> read_search_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto threshold = query->f32("threshold");
    if (!threshold) return std::move(threshold).error();
    auto max = query->u64("max_neighbors");
    if (!max) return std::move(max).error();
    // Read last, so a bad `threshold` or `max_neighbors` is reported before a missing `search`.
    // Text made only of blanks is turned down later, by `find_by_search`.
    auto search = read::required(query->text("search"), "search");
    if (!search) return std::move(search).error();
    return SearchQuery{*threshold, *max, std::move(*search)};
}

Read<TaggingConfig> read_tagging_query(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto is_chinese = query->boolean("is_chinese");
    if (!is_chinese) return std::move(is_chinese).error();
    // `refuse_list` returns an error only when it has something to refuse. Past this point `paths`
    // is known to be absent, hence the `std::nullopt` below.
    if (auto refused = query->refuse_list("paths")) return std::move(*refused);
    auto path = query->text("path");
    if (!path) return std::move(path).error();
    return TaggingConfig{*is_chinese, std::nullopt, std::move(*path)};
}

Read<std::string> read_path_hash(const Request& request) { return read::path_text(request, "hash"); }

Read<FeatureQuery> read_feature_body(const Request& request) {
    return read::json_body<FeatureQuery>(request);
}

Read<ZeroShotConfig> read_zero_shot_body(const Request& request) {
    return read::json_body<ZeroShotConfig>(request);
}

Read<TaggingConfig> read_tagging_body(const Request& request) {
    return read::json_body<TaggingConfig>(request);
}

Read<ExifConfig> read_exif_body(const Request& request) {
    return read::json_body<ExifConfig>(request);
}

Read<ExportConfig> read_export_body(const Request& request) {
    // Takes the raw JSON value instead of using `json_body`, since the whole object is needed
    // again for the export options.
    auto body = read::json_value(request);
    if (!body) return std::move(body).error();
    if (!body->is_object()) return read::shape_error("invalid type, expected struct ExportConfig");
    ExportConfig out;
    try {
        read::field(*body, "id", out.id);
        read::field(*body, "to", out.to);
        read::optional_field(*body, "zip", out.zip);
        read::optional_field(*body, "browser", out.browser);
    } catch (const read::FieldError& e) {
        return read::shape_error(e.what());
    }
    out.option = utils::export_::read_export_option(*body);
    // The limit holds for each edge, not for the area: 16384 x 16384 passes and 16385 x 1 is
    // refused. Without options or a size there is nothing to check.
    if (out.option && out.option->size &&
        (out.option->size->width > MAX_EXPORT_EDGE || out.option->size->height > MAX_EXPORT_EDGE)) {
        return error::status(400, fmt::format("export size is limited to {0} x {0}", MAX_EXPORT_EDGE));
    }
    return out;
}

Read<database::items::images::Image> read_image_body(const Request& request) {
    // The record's own `from_json` is passed as the parser, so the accepted shape is decided by
    // `Image`.
    return read::body_record<database::items::images::Image,
                             &database::items::images::Image::from_json>(request);
}

}  // namespace tesvani::server::route::images
