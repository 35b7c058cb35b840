/*
 * Rearranges rows that a sink has already taken to follow a list of ids. in_order_of puts
 * NotingIds between the reader and the caller's sink, turns the ids noted on the way into source
 * positions, and hands those to the sink's permute. JsonRows permutes finished text by cutting at
 * its recorded row ends, so no row is written as JSON twice.
 */
#include "database/row_sinks.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace tesvani::database {

// A row starts one past the previous end, to skip the comma. With ends 8 and 16 and order 1, 0,
// bytes 9 to 15 are copied first, then 1 to 7. Rows from `from` on that `order` omits are lost.
void JsonRows::permute(std::size_t from, std::span<const std::size_t> order) {
    const auto start = [&](std::size_t row) { return row == 0 ? std::size_t{1} : ends_[row - 1] + 1; };
    std::string text = text_.substr(0, from == 0 ? 1 : ends_[from - 1]);
    std::vector<std::size_t> ends(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(from));
    for (const std::size_t k : order) {
        const std::size_t row = from + k;
        if (text.size() > 1) text += ',';
        text.append(text_, start(row), ends_[row] - start(row));
        ends.push_back(text.size());
    }
    text_ = std::move(text);
    ends_ = std::move(ends);
}

namespace {

// Hands the rows on and notes the id of each.
class NotingIds final : public RowSink {
public:
    explicit NotingIds(RowSink& out) : out_(out) {}

    utils::Result<void> add(const RowView& row) override {
        // Each statement run may select other columns, so its first row looks the position up
        // again.
        if (row.index() == 0) {
            const auto& columns = row.columns();
            const auto found = std::find(columns.begin(), columns.end(), "id");
            column_ = found == columns.end() ? -1 : static_cast<int>(found - columns.begin());
        }
        auto added = out_.add(row);
        if (!added) return added;
        const auto id = column_ >= 0 ? row.at(static_cast<std::size_t>(column_)).integer() : std::nullopt;
        ids_.push_back(id.value_or(std::numeric_limits<std::int64_t>::min()));
        return utils::ok();
    }
    std::size_t size() const override { return out_.size(); }
    void truncate(std::size_t rows) override {
        out_.truncate(rows);
        ids_.resize(std::min(ids_.size(), rows));
    }
    void permute(std::size_t from, std::span<const std::size_t> order) override {
        out_.permute(from, order);
    }

    const std::vector<std::int64_t>& ids() const { return ids_; }

private:
    RowSink& out_;
    int column_ = -1;
    // The id of each row added through this sink, in the order they came.
    std::vector<std::int64_t> ids_;
};

}  // namespace

utils::Result<void> in_order_of(std::span<const std::int32_t> ids, RowSink& out,
                                const std::function<utils::Result<void>(RowSink&)>& read) {
    const std::size_t from = out.size();
    NotingIds noting(out);
    if (auto done = read(noting); !done) return done;
    std::unordered_map<std::int64_t, std::size_t> position;
    position.reserve(ids.size());
    // emplace ignores a repeated id, so its first position counts.
    for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
    const auto& came = noting.ids();
    std::vector<std::size_t> order(came.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // For ids 7, 3, 9 and rows read as 3, 5, 7 the ranks are 1, 3, 0, giving order 2, 0, 1.
    // Unlisted rows share the last rank and stay in reading order because the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto at = [&](std::size_t k) {
            auto found = position.find(came[k]);
            return found == position.end() ? ids.size() : found->second;
        };
        return at(a) < at(b);
    });
    out.permute(from, order);
    return utils::ok();
}

}  // namespace tesvani::database
