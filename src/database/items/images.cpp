#include "database/items/images.h"

#include "database/connection.h"
#include "database/items/id_lists.h"
#include "database/query/time_range.h"
#include "database/read_cache.h"
#include "database/row_sinks.h"
#include "utils/numeric.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <span>
#include <unordered_map>

namespace tesvani::database::items::images {
namespace {

using query::time_range::WALL_CLOCK;

using nlohmann::json;
namespace entity_images = entity::images;

constexpr std::string_view LOG_TARGET = "tesvani_lib::database::items::images";

// Every column but the two large feature vectors, each prefixed by `prefix`.
std::string light_columns(std::string_view prefix, bool with_faces = true) {
    std::string out;
    for (const auto& column : entity_images::COLUMNS) {
        if (column.name == "color_features" || column.name == "features") continue;
        if (!with_faces && column.name == "faces") continue;
        if (!out.empty()) out += ",";
        out += prefix;
        out += column.name;
    }
    return out;
}

utils::Result<std::vector<entity_images::Model>> read_rows(const utils::Result<Rows>& rows) {
    if (!rows) return rows.error();
    std::vector<entity_images::Model> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
        auto model = entity_images::from_row(row);
        if (!model) return std::move(model).error();
        out.push_back(std::move(*model));
    }
    return out;
}

std::string page_clause(const query::pagination::Pagination& page, std::string_view table) {
    const auto order = page.order_column(table, entity_images::COLUMN_NAMES);
    return fmt::format(" ORDER BY {} LIMIT {} OFFSET {}", order.sql(), page.page_size(),
                       page.offset());
}

template <typename T>
utils::Result<std::optional<T>> optional_field(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::optional<T>{};
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return utils::Error(fmt::format("{}: invalid type, expected a string", key));
        return std::optional<T>(it->get<std::string>());
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
            it->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
            return utils::Error(fmt::format("{}: invalid type, expected i32", key));
        }
        return std::optional<T>(static_cast<std::int32_t>(it->get<std::int64_t>()));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (!it->is_number_integer() || (it->is_number_unsigned() &&
                                         it->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
            return utils::Error(fmt::format("{}: invalid type, expected i64", key));
        }
        return std::optional<T>(it->get<std::int64_t>());
    } else if constexpr (std::is_same_v<T, float>) {
        if (!it->is_number()) return utils::Error(fmt::format("{}: invalid type, expected f32", key));
        return std::optional<T>(utils::to_f32(it->get<double>()));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return utils::Error(fmt::format("{}: invalid type, expected a boolean", key));
        return std::optional<T>(it->get<bool>());
    } else if constexpr (std::is_same_v<T, entity::Json>) {
        return std::optional<T>(entity::Json::of(*it));
    } else if constexpr (std::is_same_v<T, entity::DateTime>) {
        auto parsed = it->is_string() ? entity::DateTime::parse_rfc3339(it->get<std::string>())
                                      : std::nullopt;
        if (!parsed) return utils::Error(fmt::format("{}: input is not an RFC 3339 date-time", key));
        return std::optional<T>(*parsed);
    } else {
        static_assert(std::is_same_v<T, entity::Decimal>);
        std::optional<entity::Decimal> decimal;
        if (it->is_string()) decimal = entity::Decimal::parse(it->get<std::string>());
        if (it->is_number()) decimal = entity::Decimal::from_double(it->get<double>());
        if (!decimal) return utils::Error(fmt::format("{}: invalid type, expected a decimal", key));
        return std::optional<T>(*decimal);
    }
}

}  // namespace

entity_images::ActiveModel Image::to_model() const {
    entity_images::ActiveModel row;
    row.name = name;
    row.path = path;
    row.folder = folder;
    row.size = size;
    row.mime = mime;
    row.file_hash = file_hash;
    auto put = [](auto& slot, const auto& field) {
        if (field) slot = field;
    };
    put(row.width, width);
    put(row.height, height);
    put(row.rgba_hash, rgba_hash);
    put(row.meta_hash, meta_hash);
    put(row.date_time, date_time);
    put(row.description, description);
    put(row.rating, rating);
    put(row.keywords, keywords);
    put(row.tags, tags);
    put(row.ocr, ocr);
    put(row.exif, exif);
    put(row.extras, extras);
    put(row.thumbnail, thumbnail);
    put(row.colors, colors);
    put(row.quality, quality);
    put(row.color_features, color_features);
    put(row.features, features);
    put(row.faces, faces);
    put(row.camera, camera);
    put(row.latitude, latitude);
    put(row.longitude, longitude);
    put(row.location, location);
    return row;
}

Image Image::from_model(entity_images::Model row) {
    Image image;
    image.name = std::move(row.name);
    image.path = std::move(row.path);
    image.folder = std::move(row.folder);
    image.size = row.size;
    image.width = row.width;
    image.height = row.height;
    image.mime = std::move(row.mime);
    image.file_hash = std::move(row.file_hash);
    image.meta_hash = std::move(row.meta_hash);
    image.date_time = row.date_time;
    image.description = std::move(row.description);
    image.rating = row.rating;
    image.keywords = std::move(row.keywords);
    image.ocr = std::move(row.ocr);
    image.exif = std::move(row.exif);
    image.extras = std::move(row.extras);
    image.thumbnail = std::move(row.thumbnail);
    image.colors = std::move(row.colors);
    image.quality = row.quality;
    image.color_features = std::move(row.color_features);
    image.features = std::move(row.features);
    image.faces = row.faces;
    image.camera = std::move(row.camera);
    image.latitude = std::move(row.latitude);
    image.longitude = std::move(row.longitude);
    image.location = std::move(row.location);
    return image;
}

utils::Result<Image> Image::from_json(const json& body) {
    if (!body.is_object()) return utils::Error("invalid type, expected an image record");
    Image image;
    for (auto [key, field] : {std::pair{"name", &Image::name}, {"path", &Image::path},
                              {"folder", &Image::folder}, {"mime", &Image::mime},
                              {"file_hash", &Image::file_hash}}) {
        auto value = optional_field<std::string>(body, key);
        if (!value) return std::move(value).error();
        if (!*value) return utils::Error(fmt::format("missing field `{}`", key));
        image.*field = std::move(**value);
    }
    auto size = optional_field<std::int64_t>(body, "size");
    if (!size) return std::move(size).error();
    if (!*size) return utils::Error("missing field `size`");
    image.size = **size;

#define TESVANI_READ(field, type)                                  \
    do {                                                           \
        auto value = optional_field<type>(body, #field);           \
        if (!value) return std::move(value).error();               \
        image.field = std::move(*value);                           \
    } while (false)
    TESVANI_READ(width, std::int32_t);
    TESVANI_READ(height, std::int32_t);
    TESVANI_READ(rgba_hash, std::string);
    TESVANI_READ(meta_hash, std::string);
    TESVANI_READ(date_time, entity::DateTime);
    TESVANI_READ(description, std::string);
    TESVANI_READ(rating, std::int32_t);
    TESVANI_READ(keywords, std::string);
    TESVANI_READ(tags, std::string);
    TESVANI_READ(ocr, std::string);
    TESVANI_READ(exif, entity::Json);
    TESVANI_READ(extras, entity::Json);
    TESVANI_READ(thumbnail, std::string);
    TESVANI_READ(colors, entity::Json);
    TESVANI_READ(quality, float);
    TESVANI_READ(color_features, entity::Json);
    TESVANI_READ(features, entity::Json);
    TESVANI_READ(faces, std::int32_t);
    TESVANI_READ(camera, std::string);
    TESVANI_READ(latitude, entity::Decimal);
    TESVANI_READ(longitude, entity::Decimal);
    TESVANI_READ(location, std::string);
    TESVANI_READ(duplicate_hash, bool);
#undef TESVANI_READ
    return image;
}

utils::Result<void> find_rows(Session& session, const std::string& where_and_order,
                              const Params& params, RowSink& out) {
    return rows_read(
        session.query_into("SELECT " + light_columns("") + " FROM images" + where_and_order, params, out));
}

utils::Result<std::vector<entity_images::Model>> find_rows(Session& session,
                                                           const std::string& where_and_order,
                                                           const Params& params) {
    ModelRows<entity_images::Model, entity_images::from_view> rows;
    if (auto read = find_rows(session, where_and_order, params, rows); !read) return std::move(read).error();
    return std::move(rows).take();
}

namespace {

// Below this offset a page is read straight through the order index; from it on, skipping the
// earlier rows costs more than reading the kept order.
constexpr std::int64_t KEEP_ORDER_FROM = 1000;
// Below this offset a page's rows are read along the order itself (see `find_ext`).
constexpr std::int64_t READ_ALONG_BELOW = 200;

// The ids of whole lists in their order, per read-only connection, while nothing is committed:
// a deep page then reads only its own rows instead of stepping over every row before it.
ReadCache<std::vector<std::int32_t>>& kept_orders() {
    static ReadCache<std::vector<std::int32_t>> kept(32);
    return kept;
}

// The page's rows through the kept order of `chosen` (a statement selecting the ids in list
// order), handed to `out`; false when the connection keeps nothing or the
// database changed during the read (`out` then holds what it held before).
utils::Result<bool> page_of_kept_order(Session& session, const std::string& chosen,
                                       const Params& params,
                                       std::int64_t offset, std::int64_t size, RowSink& out) {
    auto version = session.content_version();
    if (!version) return std::move(version).error();
    if (!*version) return false;
    auto& cache = kept_orders();
    auto ids = cache.find(**version, chosen, params);
    if (!ids) {
        auto order = std::make_shared<std::vector<std::int32_t>>();
        auto walked = session.for_each(chosen, params, [&](const Row& row) -> utils::Result<void> {
            order->push_back(static_cast<std::int32_t>(row.at(0).integer().value_or(0)));
            return utils::ok();
        });
        if (!walked) return std::move(walked).error();
        ids = std::move(order);
        cache.keep(**version, chosen, params, ids);
    }
    const std::size_t before = out.size();
    if (offset < static_cast<std::int64_t>(ids->size())) {
        const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(ids->size()) - offset, size);
        const std::span<const std::int32_t> page(ids->data() + offset, static_cast<std::size_t>(count));
        auto read = in_order_of(page, out, [&](RowSink& rows) {
            return id_lists::for_each_chunk(
                page, [&](const std::string& in_list, const Params& chunk) -> utils::Result<void> {
                    return find_rows(session, " WHERE id IN " + in_list, chunk, rows);
                });
        });
        if (!read) return std::move(read).error();
    }
    // The rows belong to the kept order only when nothing was committed in between.
    auto after = session.content_version();
    if (!after) return std::move(after).error();
    if (*after != *version) {
        out.truncate(before);
        return false;
    }
    return true;
}

}  // namespace

utils::Result<void> Image::find_ext(const Query& filter, const query::pagination::Pagination& page,
                                    Session& session, RowSink& out) {
    const query::Condition condition = filter.to_condition();
    // The page is chosen on ids alone, which an index on the order column serves without
    // reading the rows it skips; only the page's own rows are then read whole. The id breaks
    // ties, so that equal keys never repeat or drop a row between pages.
    const auto order = page.order_column("", entity_images::COLUMN_NAMES);
    const std::string direction = order.order == query::pagination::Order::Asc ? " ASC" : " DESC";
    const std::string ordering = " ORDER BY " + order.sql() + ", id" + direction;
    const std::string chosen = "SELECT id FROM images" + query::where_clause(condition) + ordering;
    if (page.offset() >= KEEP_ORDER_FROM) {
        auto kept = page_of_kept_order(session, chosen, condition.params, page.offset(),
                                       page.page_size(), out);
        if (!kept) return std::move(kept).error();
        if (*kept) return utils::ok();
    }
    // The size and offset are bound, so every page shares one compiled statement.
    Params params = condition.params;
    params.emplace_back(page.page_size());
    params.emplace_back(page.offset());
    // Near the top the rows are read straight along the order: the id subquery would sort the
    // page's whole rows once more, which costs more than stepping over the few rows before it.
    if (page.offset() < READ_ALONG_BELOW) {
        return find_rows(session, query::where_clause(condition) + ordering + " LIMIT ? OFFSET ?",
                         params, out);
    }
    return find_rows(session, " WHERE id IN (" + chosen + " LIMIT ? OFFSET ?)" + ordering, params, out);
}

utils::Result<std::vector<entity_images::Model>> Image::find_ext(
    const Query& filter, const query::pagination::Pagination& page, Session& session) {
    ModelRows<entity_images::Model, entity_images::from_view> rows;
    if (auto read = find_ext(filter, page, session, rows); !read) return std::move(read).error();
    return std::move(rows).take();
}

utils::Result<std::int64_t> Image::count(const Query& filter, Session& session) {
    const query::Condition condition = filter.to_condition();
    auto value = session.query_value("SELECT COUNT(*) FROM images" + query::where_clause(condition),
                                     condition.params);
    if (!value) return std::move(value).error();
    return *value ? (*value)->integer().value_or(0) : 0;
}

std::vector<entity_images::Model> Image::find_by_person_id(const Query& filter,
                                                    const query::pagination::Pagination& page,
                                                    std::int32_t person_id, Session& session) {
    const query::Condition condition = query::all_of(
        {filter.to_condition(),
         {"images.file_hash IN (SELECT file_hash FROM faces WHERE person_id = ?) AND "
          "images.deleted_at IS NULL",
          {person_id}}});
    std::string tail = query::where_clause(condition);
    if (page.limit) {
        tail += page_clause(page, "images");
    } else {
        tail += " ORDER BY " + page.order_column("images", entity_images::COLUMN_NAMES).sql();
    }
    auto rows = find_rows(session, tail, condition.params);
    return rows ? std::move(*rows) : std::vector<entity_images::Model>{};
}

utils::Result<std::vector<entity_images::Model>> Image::find_by_id_list(
    const std::vector<std::int32_t>& ids, Session& session) {
    const auto unique = id_lists::distinct(ids);
    std::vector<entity_images::Model> out;
    auto done = id_lists::for_each_chunk(
        unique, [&](const std::string& in_list, const Params& params) -> utils::Result<void> {
            auto rows = find_rows(session, " WHERE id IN " + in_list + " AND deleted_at IS NULL",
                                  params);
            if (!rows) return std::move(rows).error();
            std::move(rows->begin(), rows->end(), std::back_inserter(out));
            return utils::ok();
        });
    if (!done) return std::move(done).error().context("read images by id");
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

std::vector<entity_images::Model> Image::duplicate(Session& session) {
    const std::string sql =
        "SELECT " + light_columns("images.", false) +
        "\n                , d.duplicate_count as faces"
        "\n                FROM images"
        "\n                JOIN ("
        "\n                    SELECT file_hash, COUNT(*) AS duplicate_count"
        "\n                    FROM images"
        "\n                    GROUP BY file_hash"
        "\n                    HAVING COUNT(*) >= 2"
        "\n                ) AS d ON images.file_hash = d.file_hash"
        "\n                WHERE images.deleted_at IS NULL"
        "\n                GROUP BY images.file_hash;";
    auto rows = read_rows(session.query(sql));
    return rows ? std::move(*rows) : std::vector<entity_images::Model>{};
}

utils::Result<void> Image::update_by(const std::vector<std::pair<entity_images::Column, Value>>& values,
                              const query::Condition& condition, Session& session) {
    if (values.empty()) return utils::ok();
    std::string sets;
    Params params;
    for (const auto& [column, value] : values) {
        if (!sets.empty()) sets += ", ";
        sets += fmt::format("{} = ?", entity_images::to_string(column));
        params.push_back(value);
    }
    for (const Value& v : condition.params) params.push_back(v);
    auto r = session.execute("UPDATE images SET " + sets + query::where_clause(condition), params);
    if (!r) return std::move(r).error();
    return utils::ok();
}

int local_hour_offset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return 8;
    return static_cast<int>(local.tm_gmtoff / 3600);
}

std::vector<UniqueYear> Image::find_years(Session& session, int /*hour_offset*/) {
    const std::string sql = fmt::format(
        "SELECT strftime('%Y', {}) AS year FROM images WHERE date_time NOTNULL AND deleted_at IS NULL "
        "GROUP BY year ORDER BY year",
        WALL_CLOCK);
    auto rows = session.query(sql);
    std::vector<UniqueYear> out;
    if (!rows) return out;
    for (const Row& row : *rows) {
        // A date_time that SQLite cannot read has no year; it must not hide the others.
        const Value* year = row.find("year");
        if (year == nullptr || !year->text()) {
            entity::note_unreadable_date("date_time", "");
            continue;
        }
        out.push_back({*year->text()});
    }
    return out;
}

utils::Result<std::vector<YearCount>> Image::find_by_year(std::int32_t year, Session& session,
                                                   int /*hour_offset*/) {
    const std::string day = fmt::format("strftime('%Y-%m-%d', {})", WALL_CLOCK);
    const std::string year_test = fmt::format("strftime('%Y', {}) = ?", WALL_CLOCK);
    auto rows = session.query(fmt::format("SELECT {0} AS date, COUNT(*) AS count FROM images "
                                          "WHERE date_time IS NOT NULL AND {1} AND deleted_at "
                                          "IS NULL GROUP BY {0}",
                                          day, year_test),
                              {std::to_string(year)});
    if (!rows) return std::move(rows).error();
    std::vector<YearCount> out;
    for (const Row& row : *rows) {
        const Value* date = row.find("date");
        const Value* n = row.find("count");
        if (date == nullptr || !date->text() || n == nullptr || !n->integer()) {
            return utils::Error("unreadable per-day count row");
        }
        out.push_back({*date->text(), *n->integer()});
    }
    return out;
}

namespace {

// Runs `body` on a connection lent for the call; a failed loan is the call's error, or `empty`
// for the lookups that answer an empty list on any database error.
template <typename R, typename F>
R on_lease(const Connection& conn, F&& body, R empty) {
    auto lease = conn.acquire();
    if (!lease) return empty;
    return std::forward<F>(body)(static_cast<Session&>(*lease));
}

template <typename T, typename F>
utils::Result<T> on_lease(const Connection& conn, F&& body) {
    auto lease = conn.acquire();
    if (!lease) return std::move(lease).error();
    return std::forward<F>(body)(static_cast<Session&>(*lease));
}

}  // namespace

utils::Result<std::vector<entity_images::Model>> Image::find_ext(
    const Query& filter, const query::pagination::Pagination& page, const Connection& conn) {
    return on_lease<std::vector<entity_images::Model>>(
        conn, [&](Session& s) { return find_ext(filter, page, s); });
}

utils::Result<std::int64_t> Image::count(const Query& filter, const Connection& conn) {
    return on_lease<std::int64_t>(conn, [&](Session& s) { return count(filter, s); });
}

std::vector<entity_images::Model> Image::find_by_person_id(
    const Query& filter, const query::pagination::Pagination& page, std::int32_t person_id,
    const Connection& conn) {
    return on_lease(conn, [&](Session& s) { return find_by_person_id(filter, page, person_id, s); },
                    std::vector<entity_images::Model>{});
}

utils::Result<std::vector<entity_images::Model>> Image::find_by_id_list(
    const std::vector<std::int32_t>& ids, const Connection& conn) {
    // One transaction: every chunk of a long list reads the same state.
    return conn.transaction([&](Session& s) { return find_by_id_list(ids, s); });
}

std::vector<entity_images::Model> Image::duplicate(const Connection& conn) {
    return on_lease(conn, [](Session& s) { return duplicate(s); },
                    std::vector<entity_images::Model>{});
}

utils::Result<void> Image::update_by(
    const std::vector<std::pair<entity_images::Column, Value>>& values,
    const query::Condition& condition, const Connection& conn) {
    if (values.empty()) return utils::ok();
    auto lease = conn.acquire();
    if (!lease) return std::move(lease).error();
    return update_by(values, condition, *lease);
}

std::vector<UniqueYear> Image::find_years(const Connection& conn, int hour_offset) {
    return on_lease(conn, [&](Session& s) { return find_years(s, hour_offset); },
                    std::vector<UniqueYear>{});
}

utils::Result<std::vector<YearCount>> Image::find_by_year(std::int32_t year,
                                                          const Connection& conn,
                                                          int hour_offset) {
    return on_lease<std::vector<YearCount>>(
        conn, [&](Session& s) { return find_by_year(year, s, hour_offset); });
}

void sort_by_features(std::vector<entity_images::Model>& rows) {
    auto length = [](const entity_images::Model& row) -> std::ptrdiff_t {
        if (!row.features) return -1;
        const json value = json::parse(row.features->text, nullptr, false);
        return value.is_array() ? static_cast<std::ptrdiff_t>(value.size()) : 0;
    };
    std::vector<std::pair<std::ptrdiff_t, entity_images::Model>> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) keyed.emplace_back(length(row), std::move(row));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].second);
}

utils::Result<void> Image::update_processed(std::vector<std::string> hashes, const Connection& conn) {
    if (hashes.empty()) return utils::ok();
    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        for (const std::string& hash : hashes) {
            // Rows with nothing to copy are left unwritten: a NULL set to NULL is still a write,
            // which every pass end would make over a library analysed without faces.
            auto r = tx.execute(
                "UPDATE images SET faces = (SELECT faces FROM images WHERE file_hash = ? AND "
                "faces IS NOT NULL LIMIT 1) WHERE file_hash = ? AND faces IS NULL AND EXISTS "
                "(SELECT 1 FROM images WHERE file_hash = ? AND faces IS NOT NULL)",
                {hash, hash, hash});
            if (!r) return std::move(r).error();
        }
        return utils::ok();
    });
}

utils::Result<void> Image::update_processed_all(const Connection& conn) {
    auto rows = conn.query("SELECT file_hash FROM images WHERE faces IS NULL GROUP BY file_hash");
    if (!rows) return std::move(rows).error();
    std::vector<std::string> hashes;
    for (const Row& row : *rows) {
        if (row.at(0).text()) hashes.push_back(*row.at(0).text());
    }
    utils::log::info(LOG_TARGET, "Updating processed images: {}", hashes.size());
    return update_processed(std::move(hashes), conn);
}

utils::Result<void> Image::reset_analysis(const Connection& conn, const std::vector<std::int32_t>& ids) {
    const auto unique = id_lists::distinct(ids);
    const std::string now = entity::DateTime::now_utc().to_rfc3339();
    auto done = conn.transaction([&](Session& tx) {
        return id_lists::for_each_chunk(
            unique, [&](const std::string& in_list, const Params& chunk) -> utils::Result<void> {
                Params params{now};
                params.insert(params.end(), chunk.begin(), chunk.end());
                // `colors` marks a committed analysis: without it the next pass takes the row
                // again even when no feature model is installed.
                auto r = tx.execute(
                    "UPDATE images SET deleted_at = NULL, updated_at = ?, features = NULL, colors = NULL "
                    "WHERE id IN " + in_list,
                    params);
                if (!r) return std::move(r).error();
                return utils::ok();
            });
    });
    if (!done) return std::move(done).error().context("reset the analysis of images");
    return utils::ok();
}

}  // namespace tesvani::database::items::images
