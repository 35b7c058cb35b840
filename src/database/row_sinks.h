#pragma once

#include "database/row_view.h"
#include "utils/error.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The two ends of a list: the rows as entity models, or as the JSON array of a reply written
// while they are read.
namespace tesvani::database {

//! The rows as models, each read by `Read` (an entity's `from_view`).
template <typename Model, utils::Result<Model> (*Read)(const RowView&, ColumnMap&)>
class ModelRows final : public RowSink {
public:
    utils::Result<void> add(const RowView& row) override {
        auto model = Read(row, columns_);
        if (!model) return std::move(model).error();
        rows_.push_back(std::move(*model));
        return utils::ok();
    }
    std::size_t size() const override { return rows_.size(); }
    void truncate(std::size_t rows) override { rows_.resize(std::min(rows, rows_.size())); }
    void permute(std::size_t from, std::span<const std::size_t> order) override {
        std::vector<Model> moved;
        moved.reserve(order.size());
        for (const std::size_t k : order) moved.push_back(std::move(rows_[from + k]));
        std::move(moved.begin(), moved.end(), rows_.begin() + static_cast<std::ptrdiff_t>(from));
    }

    std::vector<Model> take() && { return std::move(rows_); }

private:
    ColumnMap columns_;
    std::vector<Model> rows_;
};

//! The rows as the text of a JSON array, each written by `Write` (an entity's `append_json` of
//! a row in place): the same bytes as its models written one after the other.
class JsonRows final : public RowSink {
public:
    using Write = utils::Result<void> (*)(std::string& out, const RowView& row, ColumnMap& columns);

    //! `expected` rows are about to come (a page size): room for them is taken after the first.
    JsonRows(Write write, std::size_t expected) : write_(write), expected_(expected) { text_ = "["; }

    utils::Result<void> add(const RowView& row) override {
        const std::size_t start = text_.size();
        if (!ends_.empty()) text_ += ',';
        if (auto written = write_(text_, row, columns_); !written) {
            text_.resize(start);
            return written;
        }
        ends_.push_back(text_.size());
        // Rows of one list are alike in length: room for the rest at once, not by doubling.
        if (ends_.size() == 1) {
            const std::size_t rows = std::min<std::size_t>(expected_, MAX_RESERVED_ROWS);
            text_.reserve(text_.size() * (rows + rows / 4) + 64);
        }
        return utils::ok();
    }
    std::size_t size() const override { return ends_.size(); }
    void truncate(std::size_t rows) override {
        if (rows >= ends_.size()) return;
        text_.resize(rows == 0 ? 1 : ends_[rows - 1]);
        ends_.resize(rows);
    }
    void permute(std::size_t from, std::span<const std::size_t> order) override;

    //! The array's text.
    std::string take() && {
        text_ += ']';
        return std::move(text_);
    }

private:
    static constexpr std::size_t MAX_RESERVED_ROWS = 1000;
    Write write_;
    std::size_t expected_;
    ColumnMap columns_;
    std::string text_;
    // Where each row's text ends.
    std::vector<std::size_t> ends_;
};

//! Reads rows into `out` through `read` and then puts them in the order of `ids`, each row
//! placed by the value of its "id" column (rows whose id is not listed keep their place after
//! the listed ones). Cheaper than an ORDER BY, which sorts the whole rows.
utils::Result<void> in_order_of(std::span<const std::int32_t> ids, RowSink& out,
                                const std::function<utils::Result<void>(RowSink&)>& read);

//! One failure for both of `Session::query_into`'s: the statement's or the sink's.
inline utils::Result<void> rows_read(utils::Result<std::optional<utils::Error>> ran) {
    if (!ran) return std::move(ran).error();
    if (*ran) return std::move(**ran);
    return utils::ok();
}

}  // namespace tesvani::database
