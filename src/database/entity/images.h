#pragma once

#include "database/entity/features.h"
#include "database/entity/types.h"
#include "database/row_view.h"
#include "database/value.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Session;
}

// One row per image file of the library: where it is, its hashes, metadata and analysis results.
namespace tesvani::database::entity::images {

//! The columns, in table order.
enum class Column {
    Id,
    Name,
    Path,
    Folder,
    Size,
    Width,
    Height,
    Mime,
    FileHash,
    RgbaHash,
    MetaHash,
    DateTime,
    Description,
    Rating,
    Keywords,
    Tags,
    Ocr,
    Exif,
    Extras,
    Thumbnail,
    Colors,
    Quality,
    ColorFeatures,
    Features,
    Faces,
    Camera,
    Latitude,
    Longitude,
    Location,
    CreatedAt,
    UpdatedAt,
    DeletedAt,
};

//! Name, kind and flags of each column, in `Column` order.
inline constexpr std::array<ColumnDef, 32> COLUMNS = {{
    {"id", ColumnKind::Integer, false, false},
    {"name", ColumnKind::String, false, false},
    {"path", ColumnKind::String, false, false},
    {"folder", ColumnKind::String, false, false},
    {"size", ColumnKind::Integer, false, false},
    {"width", ColumnKind::Integer, true, false},
    {"height", ColumnKind::Integer, true, false},
    {"mime", ColumnKind::String, false, false},
    {"file_hash", ColumnKind::String, false, false},
    {"rgba_hash", ColumnKind::String, true, false},
    {"meta_hash", ColumnKind::String, true, false},
    {"date_time", ColumnKind::Timestamp, true, false},
    {"description", ColumnKind::String, true, false},
    {"rating", ColumnKind::Integer, true, false},
    {"keywords", ColumnKind::String, true, false},
    {"tags", ColumnKind::String, true, false},
    {"ocr", ColumnKind::String, true, false},
    {"exif", ColumnKind::Json, true, false},
    {"extras", ColumnKind::Json, true, false},
    {"thumbnail", ColumnKind::String, true, false},
    {"colors", ColumnKind::Json, true, false},
    {"quality", ColumnKind::Float, true, false},
    {"color_features", ColumnKind::JsonBinary, true, false},
    {"features", ColumnKind::JsonBinary, true, false},
    {"faces", ColumnKind::Integer, true, false},
    {"camera", ColumnKind::String, true, false},
    {"latitude", ColumnKind::Decimal, true, false},
    {"longitude", ColumnKind::Decimal, true, false},
    {"location", ColumnKind::String, true, false},
    {"created_at", ColumnKind::Timestamp, false, false},
    {"updated_at", ColumnKind::Timestamp, true, false},
    {"deleted_at", ColumnKind::Timestamp, true, false},
}};

//! The column names in order.
inline constexpr auto COLUMN_NAMES = column_names(COLUMNS);

//! The column's name.
constexpr std::string_view to_string(Column column) {
    return COLUMNS[static_cast<std::size_t>(column)].name;
}

//! One row, one field per column in column order; NULL-able columns are optional.
struct Model {
    std::int32_t id = 0;
    std::string name;
    std::string path;
    std::string folder;
    // The whole byte count: files of 2 GiB and more are common for raw video stills.
    std::int64_t size = 0;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::string mime;
    std::string file_hash;
    std::optional<std::string> rgba_hash;
    std::optional<std::string> meta_hash;
    std::optional<DateTime> date_time;
    std::optional<std::string> description;
    std::optional<std::int32_t> rating;
    std::optional<std::string> keywords;
    std::optional<std::string> tags;
    std::optional<std::string> ocr;
    std::optional<Json> exif;
    std::optional<Json> extras;
    std::optional<std::string> thumbnail;
    std::optional<Json> colors;
    std::optional<float> quality;
    std::optional<Json> color_features;
    std::optional<Json> features;
    std::optional<std::int32_t> faces;
    std::optional<std::string> camera;
    std::optional<Decimal> latitude;
    std::optional<Decimal> longitude;
    std::optional<std::string> location;
    DateTime created_at;
    std::optional<DateTime> updated_at;
    std::optional<DateTime> deleted_at;
};

//! A mutable row: each slot is set (written), unchanged (loaded, not written) or not set.
struct ActiveModel {
    ActiveValue<std::int32_t> id;
    ActiveValue<std::string> name;
    ActiveValue<std::string> path;
    ActiveValue<std::string> folder;
    ActiveValue<std::int64_t> size;
    ActiveValue<std::optional<std::int32_t>> width;
    ActiveValue<std::optional<std::int32_t>> height;
    ActiveValue<std::string> mime;
    ActiveValue<std::string> file_hash;
    ActiveValue<std::optional<std::string>> rgba_hash;
    ActiveValue<std::optional<std::string>> meta_hash;
    ActiveValue<std::optional<DateTime>> date_time;
    ActiveValue<std::optional<std::string>> description;
    ActiveValue<std::optional<std::int32_t>> rating;
    ActiveValue<std::optional<std::string>> keywords;
    ActiveValue<std::optional<std::string>> tags;
    ActiveValue<std::optional<std::string>> ocr;
    ActiveValue<std::optional<Json>> exif;
    ActiveValue<std::optional<Json>> extras;
    ActiveValue<std::optional<std::string>> thumbnail;
    ActiveValue<std::optional<Json>> colors;
    ActiveValue<std::optional<float>> quality;
    ActiveValue<std::optional<Json>> color_features;
    ActiveValue<std::optional<Json>> features;
    ActiveValue<std::optional<std::int32_t>> faces;
    ActiveValue<std::optional<std::string>> camera;
    ActiveValue<std::optional<Decimal>> latitude;
    ActiveValue<std::optional<Decimal>> longitude;
    ActiveValue<std::optional<std::string>> location;
    ActiveValue<DateTime> created_at;
    ActiveValue<std::optional<DateTime>> updated_at;
    ActiveValue<std::optional<DateTime>> deleted_at;

    //! Every field of `model`, unchanged.
    static ActiveModel from_model(const Model& model);
};

//! The table handle.
struct Entity {
    static constexpr std::string_view TABLE = "images";
    using Model = images::Model;
    using ActiveModel = images::ActiveModel;
    using Column = images::Column;
};

//! Calls `visit(column, row.field...)` for each column in order, passing that field of every
//! row given (Model or ActiveModel).
template <typename F, typename... Rows>
void for_each_field(F&& visit, Rows&... rows) {
    visit(Column::Id, rows.id...);
    visit(Column::Name, rows.name...);
    visit(Column::Path, rows.path...);
    visit(Column::Folder, rows.folder...);
    visit(Column::Size, rows.size...);
    visit(Column::Width, rows.width...);
    visit(Column::Height, rows.height...);
    visit(Column::Mime, rows.mime...);
    visit(Column::FileHash, rows.file_hash...);
    visit(Column::RgbaHash, rows.rgba_hash...);
    visit(Column::MetaHash, rows.meta_hash...);
    visit(Column::DateTime, rows.date_time...);
    visit(Column::Description, rows.description...);
    visit(Column::Rating, rows.rating...);
    visit(Column::Keywords, rows.keywords...);
    visit(Column::Tags, rows.tags...);
    visit(Column::Ocr, rows.ocr...);
    visit(Column::Exif, rows.exif...);
    visit(Column::Extras, rows.extras...);
    visit(Column::Thumbnail, rows.thumbnail...);
    visit(Column::Colors, rows.colors...);
    visit(Column::Quality, rows.quality...);
    visit(Column::ColorFeatures, rows.color_features...);
    visit(Column::Features, rows.features...);
    visit(Column::Faces, rows.faces...);
    visit(Column::Camera, rows.camera...);
    visit(Column::Latitude, rows.latitude...);
    visit(Column::Longitude, rows.longitude...);
    visit(Column::Location, rows.location...);
    visit(Column::CreatedAt, rows.created_at...);
    visit(Column::UpdatedAt, rows.updated_at...);
    visit(Column::DeletedAt, rows.deleted_at...);
}

//! The feature vector of `features`; none when NULL or not an array of numbers.
std::optional<std::vector<float>> features(const Model& row);

//! Reads a row by column name, each name preceded by `prefix`. A missing or NULL required
//! column fails the read; a missing optional column reads as absent.
utils::Result<Model> from_row(const Row& row, std::string_view prefix = {});

//! The JSON form: every column under its name in column order, absent values as null.
void to_json(nlohmann::ordered_json& out, const Model& row);
//! Appends the same JSON form as text, written without building it first.
void append_json(std::string& out, const Model& row);
//! The row a statement stands on, read in place (no value copies): the same model as
//! `from_row`, and the same text as `from_row` then `append_json`. `columns` is the caller's for
//! the walk (found on each run's first row).
utils::Result<Model> from_view(const RowView& row, ColumnMap& columns);
utils::Result<void> append_json(std::string& out, const RowView& row, ColumnMap& columns);

//! Inserts the set slots as one row and returns its id (the set `id`, else the one assigned).
utils::Result<std::int32_t> insert(Session& session, const ActiveModel& row);

//! Writes the set slots to the row named by the `id` slot, then reads that row back.
utils::Result<Model> update(Session& session, const ActiveModel& row);

//! The row with that id, or none.
utils::Result<std::optional<Model>> find_by_id(Session& session, std::int32_t id);

//! Every column for a SELECT: "table"."column" when `table` is given, each named
//! `alias_prefix` + column when a prefix is given (read back with `from_row(row, prefix)`).
std::string select_list(std::string_view table = {}, std::string_view alias_prefix = {});

}  // namespace tesvani::database::entity::images
