#pragma once

#include "database/entity/features.h"
#include "database/entity/types.h"
#include "database/value.h"
#include "utils/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Session;
}

// One image embedding per content hash; no timestamps.
namespace tesvani::database::entity::embeddings {

//! The columns, in table order.
enum class Column {
    Id,
    FileHash,
    Type,
    Vector,
};

//! Name, kind and flags of each column, in `Column` order.
inline constexpr std::array<ColumnDef, 4> COLUMNS = {{
    {"id", ColumnKind::Integer, false, false},
    {"file_hash", ColumnKind::String, false, true},
    {"type", ColumnKind::String, true, false},
    {"vector", ColumnKind::JsonBinary, false, false},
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
    std::string file_hash;
    std::optional<std::string> type;
    Json vector;
};

//! A mutable row: each slot is set (written), unchanged (loaded, not written) or not set.
struct ActiveModel {
    ActiveValue<std::int32_t> id;
    ActiveValue<std::string> file_hash;
    ActiveValue<std::optional<std::string>> type;
    ActiveValue<Json> vector;

    //! Every field of `model`, unchanged.
    static ActiveModel from_model(const Model& model);
};

//! The table handle.
struct Entity {
    static constexpr std::string_view TABLE = "embeddings";
    using Model = embeddings::Model;
    using ActiveModel = embeddings::ActiveModel;
    using Column = embeddings::Column;
};

//! The one relation: an embeddings row belongs to the images rows of the same `file_hash`.
struct Relation {
    static constexpr std::string_view FROM_TABLE = "embeddings";
    static constexpr std::string_view FROM_COLUMN = "file_hash";
    static constexpr std::string_view TO_TABLE = "images";
    static constexpr std::string_view TO_COLUMN = "file_hash";
    //! The join condition, nothing more.
    static constexpr std::string_view JOIN_ON =
        "\"embeddings\".\"file_hash\" = \"images\".\"file_hash\"";
};

//! Calls `visit(column, row.field...)` for each column in order, passing that field of every
//! row given (Model or ActiveModel).
template <typename F, typename... Rows>
void for_each_field(F&& visit, Rows&... rows) {
    visit(Column::Id, rows.id...);
    visit(Column::FileHash, rows.file_hash...);
    visit(Column::Type, rows.type...);
    visit(Column::Vector, rows.vector...);
}

//! The vector-store entry: key `file_hash`, `id` and the vector of `vector` (none when
//! it is not an array of numbers).
VectorRow vector_row(const Model& row);

//! Reads a row by column name, each name preceded by `prefix`. A missing or NULL required
//! column fails the read; a missing optional column reads as absent.
utils::Result<Model> from_row(const Row& row, std::string_view prefix = {});

//! Inserts the set slots as one row and returns its id (the set `id`, else the one assigned).
utils::Result<std::int32_t> insert(Session& session, const ActiveModel& row);

//! Writes the set slots to the row named by the `id` slot, then reads that row back.
utils::Result<Model> update(Session& session, const ActiveModel& row);

//! The row with that id, or none.
utils::Result<std::optional<Model>> find_by_id(Session& session, std::int32_t id);

//! Every column for a SELECT: "table"."column" when `table` is given, each named
//! `alias_prefix` + column when a prefix is given (read back with `from_row(row, prefix)`).
std::string select_list(std::string_view table = {}, std::string_view alias_prefix = {});

}  // namespace tesvani::database::entity::embeddings
