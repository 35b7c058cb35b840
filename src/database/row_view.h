#pragma once

#include "database/value.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace tesvani::database {

//! One SQL value seen where it lies (a result column or a `Value`), without a copy; texts and
//! blobs point into the owner, valid while it is.
struct Cell {
    enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    std::int64_t integer_value = 0;
    double real_value = 0;
    std::string_view bytes;

    static Cell of(const Value& value);

    bool is_null() const { return type == Type::Null; }
    //! The same readings as `Value`'s: the value when it has that type, else none.
    std::optional<std::int64_t> integer() const {
        if (type == Type::Integer) return integer_value;
        return std::nullopt;
    }
    std::optional<double> number() const {
        if (type == Type::Real) return real_value;
        if (type == Type::Integer) return static_cast<double>(integer_value);
        return std::nullopt;
    }
    std::optional<std::string_view> text() const {
        if (type == Type::Text) return bytes;
        return std::nullopt;
    }
};

//! The row a running statement stands on, read in place: valid until the statement steps on.
class RowView {
public:
    RowView(sqlite3_stmt* statement, const std::vector<std::string>& columns, std::size_t index)
        : statement_(statement), columns_(&columns), index_(index) {}

    //! The column at `i` (in select order).
    Cell at(std::size_t i) const;
    //! The column at `i` converted to text as SQLite converts it (a number's decimal text, a
    //! blob's bytes), empty for NULL.
    std::string_view as_text(std::size_t i) const;
    std::size_t size() const { return columns_->size(); }
    const std::vector<std::string>& columns() const { return *columns_; }
    //! The row's position in its run: 0 for the first row of each statement run.
    std::size_t index() const { return index_; }

private:
    sqlite3_stmt* statement_;
    const std::vector<std::string>* columns_;
    std::size_t index_;
};

//! Where a list's rows go as they are read: entity models, or the text of a reply.
class RowSink {
public:
    //! Takes the row; a failure stops the walk and is kept (see `failure`).
    virtual utils::Result<void> add(const RowView& row) = 0;
    //! The rows taken so far.
    virtual std::size_t size() const = 0;
    //! Drops every row after the first `rows`.
    virtual void truncate(std::size_t rows) = 0;
    //! Puts the rows from `from` on in a new order: the k-th of them becomes the one that was
    //! at `from + order[k]`.
    virtual void permute(std::size_t from, std::span<const std::size_t> order) = 0;

protected:
    ~RowSink() = default;
};

//! Where each field of an entity is found in the columns of a statement: the positions,
//! in field order (-1 for a column the select leaves out), found once per statement run.
struct ColumnMap {
    std::vector<int> at;
};

}  // namespace tesvani::database
