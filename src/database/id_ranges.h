#pragma once

#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace tesvani::database {

class Connection;
class RowView;

//! A table's rowid span cut into consecutive ranges of one width; range i holds the ids in
//! [low + i * width, low + (i + 1) * width), so walking the ranges in order is rowid order.
struct IdRanges {
    std::int64_t low = 0;
    std::int64_t width = 1;
    std::size_t count = 0;

    //! The bounds [from, to) of range `i`.
    std::pair<std::int64_t, std::int64_t> bounds(std::size_t i) const;
};

//! The ranges over the rowids [low, high] (low <= high): at least `min_width` wide and at most
//! `max_ranges` of them.
IdRanges span_ranges(std::int64_t low, std::int64_t high, std::int64_t min_width,
                     std::size_t max_ranges);

//! The ranges over `table`'s rowids (a constant name): at least `min_width` wide and at most
//! `max_ranges` of them; none for an empty table.
utils::Result<IdRanges> id_ranges(const Connection& conn, std::string_view table, std::int64_t min_width,
                                  std::size_t max_ranges);

//! Runs `sql` (bound to ?1 = from, ?2 = to) once per range on up to `readers` connections of
//! `conn` side by side (one waited for, the others only when free), on the data-parallel pool; `visit(range, row)` sees each range's rows in
//! the statement's order, on the range's reading thread, rows read in place; `done(range)`
//! (when set) follows a range's last row on the same thread. Before each range `stop` is asked
//! (when set); true ends the walk, which then returns normally. The first failure (of a
//! statement or a visit) ends the walk and is returned. Blocks.
utils::Result<void> walk_id_ranges(const Connection& conn, const IdRanges& ranges, std::string_view sql,
                                   std::size_t readers,
                                   const std::function<utils::Result<void>(std::size_t, const RowView&)>& visit,
                                   const std::function<bool()>& stop = {},
                                   const std::function<void(std::size_t)>& done = {});

}  // namespace tesvani::database
