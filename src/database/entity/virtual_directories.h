#pragma once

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

// Albums, a tree by `parent_id` (0 for a top-level album).
namespace tesvani::database::entity::virtual_directories {

//! The columns, in table order.
enum class Column {
    Id,
    Name,
    Description,
    ParentId,
    Files,
    Images,
    Type,
    RelationalTable,
    RelationalId,
    Cover,
    Features,
    Matcher,
    Extra,
    Auto,
    Password,
    Share,
    CreatedAt,
    UpdatedAt,
    DeletedAt,
};

//! Name, kind and flags of each column, in `Column` order.
inline constexpr std::array<ColumnDef, 19> COLUMNS = {{
    {"id", ColumnKind::Integer, false, false},
    {"name", ColumnKind::String, false, false},
    {"description", ColumnKind::String, true, false},
    {"parent_id", ColumnKind::Integer, false, false},
    {"files", ColumnKind::Integer, true, false},
    {"images", ColumnKind::Integer, true, false},
    {"type", ColumnKind::String, true, false},
    {"relational_table", ColumnKind::String, true, false},
    {"relational_id", ColumnKind::Integer, true, false},
    {"cover", ColumnKind::String, true, false},
    {"features", ColumnKind::JsonBinary, true, false},
    {"matcher", ColumnKind::String, true, false},
    {"extra", ColumnKind::Json, true, false},
    {"auto", ColumnKind::Boolean, true, false},
    {"password", ColumnKind::String, true, false},
    {"share", ColumnKind::String, true, false},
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
    std::optional<std::string> description;
    std::int32_t parent_id = 0;
    std::optional<std::int32_t> files;
    std::optional<std::int32_t> images;
    std::optional<std::string> type;
    std::optional<std::string> relational_table;
    std::optional<std::int32_t> relational_id;
    std::optional<std::string> cover;
    std::optional<Json> features;
    std::optional<std::string> matcher;
    std::optional<Json> extra;
    std::optional<bool> auto_;
    std::optional<std::string> password;
    std::optional<std::string> share;
    DateTime created_at;
    std::optional<DateTime> updated_at;
    std::optional<DateTime> deleted_at;
};

//! A mutable row: each slot is set (written), unchanged (loaded, not written) or not set.
struct ActiveModel {
    ActiveValue<std::int32_t> id;
    ActiveValue<std::string> name;
    ActiveValue<std::optional<std::string>> description;
    ActiveValue<std::int32_t> parent_id;
    ActiveValue<std::optional<std::int32_t>> files;
    ActiveValue<std::optional<std::int32_t>> images;
    ActiveValue<std::optional<std::string>> type;
    ActiveValue<std::optional<std::string>> relational_table;
    ActiveValue<std::optional<std::int32_t>> relational_id;
    ActiveValue<std::optional<std::string>> cover;
    ActiveValue<std::optional<Json>> features;
    ActiveValue<std::optional<std::string>> matcher;
    ActiveValue<std::optional<Json>> extra;
    ActiveValue<std::optional<bool>> auto_;
    ActiveValue<std::optional<std::string>> password;
    ActiveValue<std::optional<std::string>> share;
    ActiveValue<DateTime> created_at;
    ActiveValue<std::optional<DateTime>> updated_at;
    ActiveValue<std::optional<DateTime>> deleted_at;

    //! Every field of `model`, unchanged.
    static ActiveModel from_model(const Model& model);
};

//! The table handle.
struct Entity {
    static constexpr std::string_view TABLE = "virtual_directories";
    using Model = virtual_directories::Model;
    using ActiveModel = virtual_directories::ActiveModel;
    using Column = virtual_directories::Column;
};

//! Calls `visit(column, row.field...)` for each column in order, passing that field of every
//! row given (Model or ActiveModel).
template <typename F, typename... Rows>
void for_each_field(F&& visit, Rows&... rows) {
    visit(Column::Id, rows.id...);
    visit(Column::Name, rows.name...);
    visit(Column::Description, rows.description...);
    visit(Column::ParentId, rows.parent_id...);
    visit(Column::Files, rows.files...);
    visit(Column::Images, rows.images...);
    visit(Column::Type, rows.type...);
    visit(Column::RelationalTable, rows.relational_table...);
    visit(Column::RelationalId, rows.relational_id...);
    visit(Column::Cover, rows.cover...);
    visit(Column::Features, rows.features...);
    visit(Column::Matcher, rows.matcher...);
    visit(Column::Extra, rows.extra...);
    visit(Column::Auto, rows.auto_...);
    visit(Column::Password, rows.password...);
    visit(Column::Share, rows.share...);
    visit(Column::CreatedAt, rows.created_at...);
    visit(Column::UpdatedAt, rows.updated_at...);
    visit(Column::DeletedAt, rows.deleted_at...);
}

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

//! Inserts the rows with multi-row INSERTs over the columns any row sets (NULL where a row
//! leaves one unset); the id of the last row. Run it in a transaction when the list is long.
utils::Result<std::int32_t> insert_many(Session& session, const std::vector<ActiveModel>& rows);

//! Writes the set slots to the row named by the `id` slot, then reads that row back.
utils::Result<Model> update(Session& session, const ActiveModel& row);

//! The row with that id, or none.
utils::Result<std::optional<Model>> find_by_id(Session& session, std::int32_t id);

//! Every column for a SELECT: "table"."column" when `table` is given, each named
//! `alias_prefix` + column when a prefix is given (read back with `from_row(row, prefix)`).
std::string select_list(std::string_view table = {}, std::string_view alias_prefix = {});

}  // namespace tesvani::database::entity::virtual_directories
