/*
 * Reads ids, keys and stored vectors from three tables through one set of SQL texts per source.
 * Each function picks its text with statements() and adds the table name to its errors. The walk
 * cuts the table into id ranges, announces them, then passes each row on from the reading threads,
 * while the count and the extent are single aggregate queries.
 */
#include "database/items/vector_sources.h"

#include "database/connection.h"
#include "database/id_ranges.h"
#include "database/row_view.h"

#include <fmt/core.h>

#include <string_view>

namespace tesvani::database::items::vector_sources {
namespace {

// Rows per range of a walk side by side, at the least, and the most ranges of one walk.
constexpr std::int64_t RANGE_IDS = 2048;
// Past 256 * 2048 = 524288 ids, ranges have to be wider than RANGE_IDS, because their number is
// capped.
constexpr std::size_t MAX_RANGES = 256;

// The views point at string literals, so copies stay valid. Each range text must select id, key
// and vector in that order, since the walk reads columns by position.
struct Statements {
    std::string_view name;
    std::string_view count;
    //! The row count and the bytes of the keys.
    std::string_view extent;
    //! The rows of the ids in [?1, ?2).
    std::string_view range;
};

// LENGTH counts characters on text but bytes on a BLOB, hence the cast of file_hash. A face's key
// is its id in decimal, so id 123 adds 3 bytes.
Statements statements(Source source) {
    switch (source) {
        case Source::Embeddings:
            return {"embeddings", "SELECT COUNT(*) FROM embeddings",
                    "SELECT COUNT(*), SUM(LENGTH(CAST(file_hash AS BLOB))) FROM embeddings",
                    "SELECT id, file_hash, vector FROM embeddings WHERE id >= ?1 AND id < ?2"};
        // All three texts skip NULL features, so the totals cover the same rows as the walk. The
        // ranges are cut by table name alone, so one may hold few matching rows or none.
        case Source::ImageFeatures:
            return {"images", "SELECT COUNT(*) FROM images WHERE features IS NOT NULL",
                    "SELECT COUNT(*), SUM(LENGTH(CAST(file_hash AS BLOB))) FROM images WHERE "
                    "features IS NOT NULL",
                    "SELECT id, file_hash, features FROM images WHERE id >= ?1 AND id < ?2 AND "
                    "features IS NOT NULL"};
        case Source::FaceFeatures:
            return {"faces", "SELECT COUNT(*) FROM faces",
                    "SELECT COUNT(*), SUM(LENGTH(CAST(id AS TEXT))) FROM faces",
                    "SELECT id, CAST(id AS TEXT), features FROM faces WHERE id >= ?1 AND id < ?2"};
    }
    return {};
}

}  // namespace

utils::Result<void> for_each_range(const Connection& conn, Source source, std::size_t readers,
                                   const std::function<void(std::size_t, std::int64_t)>& ranges,
                                   const std::function<void(std::size_t, const SourceView&)>& visit,
                                   const std::function<void(std::size_t)>& done) {
    const Statements s = statements(source);
    auto cut = id_ranges(conn, s.name, RANGE_IDS, MAX_RANGES);
    if (!cut) return std::move(cut).error().context(fmt::format("read {} vectors", s.name));
    // Called before the walk starts, so the caller can prepare a slot per range before rows
    // arrive.
    ranges(cut->count, cut->width);
    auto walked = walk_id_ranges(
        conn, *cut, s.range, readers,
        [&](std::size_t range, const RowView& row) -> utils::Result<void> {
            // Different ranges may be visited at the same time, so state shared between them needs
            // its own guard.
            visit(range, SourceView{static_cast<std::int32_t>(row.at(0).integer().value_or(0)), row.as_text(1),
                                    row.as_text(2)});
            return {};
        },
        {}, done);
    if (!walked) return std::move(walked).error().context(fmt::format("read {} vectors", s.name));
    return {};
}

utils::Result<std::int64_t> count(const Connection& conn, Source source) {
    const Statements s = statements(source);
    auto value = conn.query_value(s.count);
    if (!value) return std::move(value).error().context(fmt::format("count {} vectors", s.name));
    return *value ? (*value)->integer().value_or(0) : 0;
}

utils::Result<Extent> extent(const Connection& conn, Source source) {
    const Statements s = statements(source);
    auto row = conn.query_one(s.extent);
    if (!row) return std::move(row).error().context(fmt::format("measure {} vectors", s.name));
    Extent out;
    if (*row) {
        out.rows = (*row)->at(0).integer().value_or(0);
        // SUM over no rows is NULL, which becomes 0 here.
        out.key_bytes = (*row)->at(1).integer().value_or(0);
    }
    return out;
}

}  // namespace tesvani::database::items::vector_sources
