#pragma once

#include "database/connection.h"
#include "database/entity/detail.h"
#include "database/items/records.h"
#include "database/query/condition.h"
#include "database/query/pagination.h"
#include "database/row_sinks.h"
#include "utils/error.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The shared record statements typed by an entity handle (`Entity::TABLE`, `Entity::Model`,
// `Entity::ActiveModel`): rows come back as the entity's models. Values always travel as bound
// parameters; only column names of the entity reach the SQL text.
namespace tesvani::database::records {

template <typename Entity>
struct Records {
    using Model = typename Entity::Model;
    using ActiveModel = typename Entity::ActiveModel;

    //! The column names, in table order.
    static const std::vector<std::string_view>& column_names() {
        return entity::detail::field_names<Model>();
    }

    //! The select list of every column.
    static const std::string& every_column() {
        static const std::string list = entity::detail::select_list<Model>({}, {});
        return list;
    }

    //! One page of rows matching `condition`, ordered by the page's `order_by`. `columns` is the
    //! select list (every column when empty); a column left out reads as absent.
    static utils::Result<std::vector<Model>> find(Session& session,
                                                  const query::Condition& condition,
                                                  const query::pagination::Pagination& page,
                                                  std::string_view columns = {}) {
        ModelRows<Model, &entity::detail::read_view<Model>> rows;
        if (auto read = find(session, condition, page, rows, columns); !read) return std::move(read).error();
        return std::move(rows).take();
    }

    //! The same page handed to `out` as it is read.
    static utils::Result<void> find(Session& session, const query::Condition& condition,
                                    const query::pagination::Pagination& page, RowSink& out,
                                    std::string_view columns = {}) {
        const items::records::Table table{
            Entity::TABLE,
            columns.empty() ? every_column() : std::string(columns), column_names()};
        return rows_read(items::records::page(session, table, condition, page, out));
    }

    //! The list's rows written as the JSON array of a reply, `expected` of them (a page size).
    static JsonRows json_rows(std::size_t expected) {
        return JsonRows(&entity::detail::write_view<Model>, expected);
    }

    //! The number of rows matching `condition`.
    static utils::Result<std::int64_t> count(Session& session, const query::Condition& condition) {
        return items::records::count(session, Entity::TABLE, condition);
    }

    //! The row of the id, live or disabled; none when there is no such row.
    static utils::Result<std::optional<Model>> find_by_id(Session& session, std::int32_t id) {
        return entity::detail::find_by_id<Model>(session, Entity::TABLE, id);
    }

    //! The row of the id, or the not-found error naming the table and the id.
    static utils::Result<Model> find_one(Session& session, std::int32_t id) {
        auto row = find_by_id(session, id);
        if (!row) return std::move(row).error();
        if (!*row) {
            return utils::Error(
                fmt::format("RecordNotFound Error: {} - {}资源不存在!", Entity::TABLE, id));
        }
        return std::move(**row);
    }

    //! Writes the set slots to the row of the `id` slot and reads it back; "None of the records
    //! are updated" when no row has that id.
    static utils::Result<Model> update(Session& session, const ActiveModel& row) {
        auto updated = entity::detail::update<Model>(session, Entity::TABLE, row);
        if (!updated && updated.error().describe() == "Failed to find updated item") {
            return utils::Error("RecordNotFound Error: Failed to find updated item");
        }
        return updated;
    }

    //! Deletes the row of the id (an absent id is no error).
    static utils::Result<void> remove(const Connection& connection, std::int32_t id) {
        return items::records::remove(connection, Entity::TABLE, id);
    }

    //! Marks the row of the id disabled now, or live again.
    static utils::Result<void> disable(const Connection& connection, std::int32_t id) {
        return items::records::mark_deleted(connection, Entity::TABLE, id, true);
    }
    static utils::Result<void> restore(const Connection& connection, std::int32_t id) {
        return items::records::mark_deleted(connection, Entity::TABLE, id, false);
    }

    //! Deletes the rows matching `condition` (every row for an empty one).
    static utils::Result<void> remove_by(const Connection& connection,
                                         const query::Condition& condition) {
        return items::records::clean(connection, Entity::TABLE, condition);
    }
};

}  // namespace tesvani::database::records
