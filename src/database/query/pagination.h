#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::database::query::pagination {

enum class Order { Asc, Desc };

//! One ordering term: a SQL expression naming a column, and its direction.
struct OrderColumn {
    std::string expression;
    Order order = Order::Desc;

    //! "expression ASC" or "expression DESC".
    std::string sql() const;
};

//! Paging and ordering of a list request, read from the URL query.
struct Pagination {
    //! Zero-based page index.
    std::optional<std::uint64_t> page;
    //! Requested page size.
    std::optional<std::int64_t> limit;
    //! The ordering: "asc:column", "+column", "-column" or "column".
    std::optional<std::string> order_by;

    //! Rows per page: 20 when missing or 0, 10000 above 10000, 65535 when negative.
    std::int64_t page_size() const;
    //! `page`, or 0.
    std::uint64_t page_index() const;
    //! Rows to skip: page index times page size (saturated at the largest SQL integer).
    std::int64_t offset() const;

    //! The ordering from `order_by`. The column must be one of `columns` (the entity's), else
    //! it becomes `created_at` with the direction kept; without `order_by`, `created_at`
    //! descending. With a non-empty `table_prefix` the column is written "prefix"."column".
    OrderColumn order_column(std::string_view table_prefix,
                             std::span<const std::string_view> columns) const;

    //! Reads the keys `page`, `limit` and `order_by` from decoded query pairs; other keys are
    //! skipped. A key given twice or a number of the wrong form is an error.
    static utils::Result<Pagination> from_query(
        const std::vector<std::pair<std::string, std::string>>& pairs);
};

}  // namespace tesvani::database::query::pagination
