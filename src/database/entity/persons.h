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

// The persons of the library: groups of faces of one individual.
namespace tesvani::database::entity::persons {

//! The columns, in table order.
enum class Column {
    Id,
    Name,
    Face,
    Faces,
    Images,
    Features,
    Description,
    Auto,
    CreatedAt,
    UpdatedAt,
    DeletedAt,
};

//! Name, kind and flags of each column, in `Column` order.
inline constexpr std::array<ColumnDef, 11> COLUMNS = {{
    {"id", ColumnKind::Integer, false, false},
    {"name", ColumnKind::String, false, false},
    {"face", ColumnKind::String, true, false},
    {"faces", ColumnKind::Integer, true, false},
    {"images", ColumnKind::Integer, true, false},
    {"features", ColumnKind::JsonBinary, true, false},
    {"description", ColumnKind::String, true, false},
    {"auto", ColumnKind::Boolean, true, false},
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
    std::optional<std::string> face;
    std::optional<std::int32_t> faces;
    std::optional<std::int32_t> images;
    std::optional<Json> features;
    std::optional<std::string> description;
    std::optional<bool> auto_;
    DateTime created_at;
    std::optional<DateTime> updated_at;
    std::optional<DateTime> deleted_at;
};

//! A mutable row: each slot is set (written), unchanged (loaded, not written) or not set.
struct ActiveModel {
    ActiveValue<std::int32_t> id;
    ActiveValue<std::string> name;
    ActiveValue<std::optional<std::string>> face;
    ActiveValue<std::optional<std::int32_t>> faces;
    ActiveValue<std::optional<std::int32_t>> images;
    ActiveValue<std::optional<Json>> features;
    ActiveValue<std::optional<std::string>> description;
    ActiveValue<std::optional<bool>> auto_;
    ActiveValue<DateTime> created_at;
    ActiveValue<std::optional<DateTime>> updated_at;
    ActiveValue<std::optional<DateTime>> deleted_at;

    //! Every field of `model`, unchanged.
    static ActiveModel from_model(const Model& model);
};

//! The table handle.
struct Entity {
    static constexpr std::string_view TABLE = "persons";
    using Model = persons::Model;
    using ActiveModel = persons::ActiveModel;
    using Column = persons::Column;
};

//! Calls `visit(column, row.field...)` for each column in order, passing that field of every
//! row given (Model or ActiveModel).
template <typename F, typename... Rows>
void for_each_field(F&& visit, Rows&... rows) {
    visit(Column::Id, rows.id...);
    visit(Column::Name, rows.name...);
    visit(Column::Face, rows.face...);
    visit(Column::Faces, rows.faces...);
    visit(Column::Images, rows.images...);
    visit(Column::Features, rows.features...);
    visit(Column::Description, rows.description...);
    visit(Column::Auto, rows.auto_...);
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

}  // namespace tesvani::database::entity::persons
