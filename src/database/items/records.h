#pragma once

#include "database/query/condition.h"
#include "database/query/pagination.h"
#include "database/value.h"
#include "utils/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tesvani::database {
class Connection;
class Session;
class RowSink;
}  // namespace tesvani::database

// The statements every record resource shares (list page, count, remove, soft delete, restore,
// clean), over one table named by the caller. Values are always bound; the table and column
// names come from the entity definitions, never from a request.
namespace tesvani::database::items::records {

//! A record table: its name, its select list and its column names (for ordering).
struct Table {
    std::string_view name;
    std::string select_list;
    std::span<const std::string_view> columns;
};

//! A select list of `columns` (each quoted) without `left_out`.
std::string select_without(std::span<const std::string_view> columns, std::string_view left_out);

//! One page of rows matching `condition`, in the pagination's order.
utils::Result<Rows> page(Session& session, const Table& table, const query::Condition& condition,
                         const query::pagination::Pagination& pagination);
//! The same page handed to `out` as it is read; a failure of `out` is the inner error.
utils::Result<std::optional<utils::Error>> page(Session& session, const Table& table,
                                                const query::Condition& condition,
                                                const query::pagination::Pagination& pagination,
                                                RowSink& out);
//! The number of rows matching `condition`.
utils::Result<std::int64_t> count(Session& session, std::string_view table, const query::Condition& condition);
//! The first row whose `column` equals `value`, soft-deleted rows included.
utils::Result<std::optional<Row>> find_by(Session& session, const Table& table, std::string_view column,
                                          const Value& value);
//! Deletes row `id` (absent ids are no error).
utils::Result<void> remove(const Connection& connection, std::string_view table, std::int32_t id);
//! Sets (`deleted`) or clears the soft-delete mark of row `id`.
utils::Result<void> mark_deleted(const Connection& connection, std::string_view table, std::int32_t id,
                                 bool deleted);
//! Deletes every row matching `condition` (all rows when it is empty).
utils::Result<void> clean(const Connection& connection, std::string_view table, const query::Condition& condition);

}  // namespace tesvani::database::items::records
