/*
 * Builds and runs the SQL that record tables have in common. Reads go through a `Session`, while
 * deletes and soft deletes go through a `Connection`. Table and column names are formatted into
 * the text because a placeholder cannot stand for a name, whereas the condition's values travel as
 * parameters in the order of their placeholders. Errors of the statements gain a context naming
 * the table before they are returned.
 */
#include "database/items/records.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/row_view.h"

#include <fmt/core.h>

#include <utility>

namespace tesvani::database::items::records {

// Leaving out `b` from `a`, `b`, `c` gives `"a", "c"`. The comma depends on what is already
// written, not on the position, so dropping the first column leaves no leading comma.
std::string select_without(std::span<const std::string_view> columns, std::string_view left_out) {
    std::string out;
    for (const auto name : columns) {
        if (name == left_out) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("\"{}\"", name);
    }
    return out;
}

namespace {

// The page's statement and its parameters: the size and offset are bound, so every page of a
// list shares one compiled statement.
std::pair<std::string, Params> page_statement(const Table& table, const query::Condition& condition,
                                              const query::pagination::Pagination& pagination) {
    // The order is written into the text, as a bound value in ORDER BY would be a constant and
    // sort nothing.
    const auto order = pagination.order_column({}, table.columns);
    // The placeholders are positional: the condition's come first in the statement, then LIMIT,
    // then OFFSET, and the parameters must follow that order.
    Params params = condition.params;
    params.emplace_back(pagination.page_size());
    params.emplace_back(pagination.offset());
    return {fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT ? OFFSET ?", table.select_list,
                        table.name, query::where_clause(condition), order.sql()),
            std::move(params)};
}

utils::Error page_failed(utils::Error error, const Table& table,
                         const query::pagination::Pagination& pagination) {
    return std::move(error).context(fmt::format("list {} page {}", table.name, pagination.page_index()));
}

}  // namespace

utils::Result<Rows> page(Session& session, const Table& table, const query::Condition& condition,
                         const query::pagination::Pagination& pagination) {
    const auto [sql, params] = page_statement(table, condition, pagination);
    auto rows = session.query(sql, params);
    if (!rows) return page_failed(std::move(rows).error(), table, pagination);
    return rows;
}

utils::Result<std::optional<utils::Error>> page(Session& session, const Table& table,
                                                const query::Condition& condition,
                                                const query::pagination::Pagination& pagination,
                                                RowSink& out) {
    const auto [sql, params] = page_statement(table, condition, pagination);
    auto read = session.query_into(sql, params, out);
    // Only a failure of the statement gains the context; the sink's own error, held inside a
    // successful result, passes through unchanged.
    if (!read) return page_failed(std::move(read).error(), table, pagination);
    return read;
}

utils::Result<std::int64_t> count(Session& session, std::string_view table, const query::Condition& condition) {
    auto value = session.query_value(
        fmt::format("SELECT COUNT(*) FROM {}{}", table, query::where_clause(condition)), condition.params);
    if (!value) return std::move(value).error().context(fmt::format("count {}", table));
    // A missing or non-integer result counts as 0 rather than as an error.
    if (!*value) return std::int64_t{0};
    return (*value)->integer().value_or(0);
}

utils::Result<std::optional<Row>> find_by(Session& session, const Table& table, std::string_view column,
                                          const Value& value) {
    // A null `value` finds nothing, since SQL equality with NULL is never true.
    auto row = session.query_one(
        fmt::format("SELECT {} FROM {} WHERE {} = ? LIMIT 1", table.select_list, table.name, column), {value});
    if (!row) return std::move(row).error().context(fmt::format("find {} by {}", table.name, column));
    return row;
}

// Removes the row itself, whatever its `deleted_at` holds, so `mark_deleted` cannot bring it back.
utils::Result<void> remove(const Connection& connection, std::string_view table, std::int32_t id) {
    auto done = connection.execute(fmt::format("DELETE FROM {} WHERE id = ?", table), {id});
    if (!done) return std::move(done).error().context(fmt::format("remove {} {}", table, id));
    return utils::ok();
}

utils::Result<void> mark_deleted(const Connection& connection, std::string_view table, std::int32_t id,
                                 bool deleted) {
    Params params;
    // The mark is the current UTC time as RFC 3339 text, so marking a row again moves its time
    // forward. Restoring binds NULL, which lets the row pass `deleted_at IS NULL` conditions
    // again.
    if (deleted) params.emplace_back(entity::DateTime::now_utc().to_rfc3339());
    else params.emplace_back(Value());
    // Comes last because `WHERE id = ?` follows the SET placeholder.
    params.emplace_back(id);
    auto done = connection.execute(fmt::format("UPDATE {} SET deleted_at = ? WHERE id = ?", table), params);
    if (!done) return std::move(done).error().context(fmt::format("{} {} {}", deleted ? "disable" : "restore", table, id));
    return utils::ok();
}

utils::Result<void> clean(const Connection& connection, std::string_view table, const query::Condition& condition) {
    // Soft-deleted rows go too, unless the condition rules them out.
    auto done = connection.execute(fmt::format("DELETE FROM {}{}", table, query::where_clause(condition)),
                                   condition.params);
    if (!done) return std::move(done).error().context(fmt::format("clean {}", table));
    return utils::ok();
}

}  // namespace tesvani::database::items::records
