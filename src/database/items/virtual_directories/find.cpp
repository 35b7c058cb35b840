/*
 * Answers read-only questions about albums through the caller's session. The list and the count
 * build their WHERE clause from the same filter, so a total agrees with the pages as long as both
 * get an equal filter and see the same data. The list streams rows into a sink, and the variant
 * returning a vector is that same read with a collecting sink. The other two lookups test a path
 * pattern against the images and check whether a typed album exists.
 */
#include "database/items/virtual_directories.h"

#include "database/connection.h"
#include "database/items/records.h"
#include "database/row_sinks.h"

#include <fmt/core.h>

// Album lookups: the list page, the count, the matcher's images and the typed-album test.
namespace tesvani::database::items::virtual_directories {

namespace {

namespace entity_dirs = entity::virtual_directories;

// A cover in the trash is not shown: the listed cover is then a live member's photo, or none. The
// stored cover stays, for the photo's restore.
constexpr std::string_view LISTED_COVER =
    "CASE WHEN EXISTS (SELECT 1 FROM images WHERE images.path = virtual_directories.cover AND "
    "images.deleted_at IS NOT NULL) THEN (SELECT images.path FROM images WHERE images.deleted_at IS NULL AND "
    "images.file_hash IN (SELECT file_hash FROM virtual_files WHERE virtual_files.parent_id = "
    "virtual_directories.id) ORDER BY images.id LIMIT 1) ELSE virtual_directories.cover END AS \"cover\"";

// Every column but `features`, which holds the album's (large) vector.
const std::string& list_columns() {
    // Built once, on the first call, and shared afterwards; C++ guarantees that concurrent first
    // calls initialise it only once.
    static const std::string columns = [] {
        auto out = items::records::select_without(entity_dirs::COLUMN_NAMES, "features");
        const std::string_view cover = "\"cover\"";
        // Swaps the plain column for the CASE expression at the same position. The expression ends
        // in AS "cover", so the result keeps its column name and order for the code that reads the
        // rows.
        if (const auto at = out.find(cover); at != std::string::npos) out.replace(at, cover.size(), LISTED_COVER);
        return out;
    }();
    return columns;
}

}  // namespace

utils::Result<void> VirtualDirectory::find_ext(const query::Query& filter,
                                              const database::query::pagination::Pagination& page,
                                              Session& session, RowSink& out) {
    const auto condition = filter.to_condition();
    // The sort column becomes part of the SQL text and cannot be bound as a value, so it is
    // resolved against the table's column names.
    const auto order = page.order_column("", entity_dirs::COLUMN_NAMES);
    Params params = condition.params;
    // The placeholders are positional: the filter's values come first, then LIMIT, then OFFSET. A
    // new placeholder in the statement needs its value at the matching place here.
    params.emplace_back(page.page_size());
    params.emplace_back(page.offset());
    auto read = session.query_into(
        fmt::format("SELECT {} FROM virtual_directories{} ORDER BY {} LIMIT ? OFFSET ?",
                    list_columns(), database::query::where_clause(condition), order.sql()),
        params, out);
    if (!read) return std::move(read).error().context("list albums");
    // A second level of failure: the statement itself ran, but handling a row went wrong. The sink
    // may already hold earlier rows by then.
    if (*read) return std::move(**read).context("read an album row");
    return utils::ok();
}

utils::Result<std::vector<entity_dirs::Model>> VirtualDirectory::find_ext(
    const query::Query& filter, const database::query::pagination::Pagination& page,
    Session& session) {
    ModelRows<entity_dirs::Model, entity_dirs::from_view> rows;
    // On failure the rows gathered so far are dropped with the local sink, so callers get a whole
    // page or an error.
    if (auto read = find_ext(filter, page, session, rows); !read) return std::move(read).error();
    return std::move(rows).take();
}

utils::Result<std::int64_t> VirtualDirectory::count(const query::Query& filter, Session& session) {
    const auto condition = filter.to_condition();
    auto value = session.query_value(
        "SELECT COUNT(*) FROM virtual_directories" + database::query::where_clause(condition),
        condition.params);
    if (!value) return std::move(value).error().context("count albums");
    // A missing or non-integer value counts as 0.
    return *value ? (*value)->integer().value_or(0) : 0;
}

utils::Result<std::optional<std::pair<std::int32_t, std::string>>> VirtualDirectory::match_images(
    Session& session, const std::string& matcher) {
    using Found = std::optional<std::pair<std::int32_t, std::string>>;
    if (matcher.empty()) return Found();
    std::string pattern = matcher;
    if (pattern.find('*') != std::string::npos) {
        for (char& c : pattern) {
            if (c == '*') c = '%';
        }
    } else {
        pattern = "%" + pattern + "%";
    }
    // The first row in id order is the cover; the count comes in the same statement.
    auto row = session.query_one(
        "SELECT COUNT(*), (SELECT path FROM images WHERE path LIKE ?1 ORDER BY id LIMIT 1) "
        "FROM images WHERE path LIKE ?1",
        {pattern});
    if (!row) return std::move(row).error().context("count the images of the matcher");
    if (!*row) return Found();
    const auto count = (*row)->at(0).integer().value_or(0);
    const std::string* cover = (*row)->at(1).text();
    // COUNT returns a row even when nothing matches, so the zero has to be tested; the subquery's
    // path is NULL in that case.
    if (count == 0 || cover == nullptr) return Found();
    return Found(std::pair{static_cast<std::int32_t>(count), *cover});
}

utils::Result<bool> VirtualDirectory::is_image_indexed(Session& session) {
    auto row = session.query_one("SELECT id FROM virtual_directories WHERE type IS NOT NULL LIMIT 1");
    if (!row) return std::move(row).error().context("look for typed albums");
    // Asks the optional inside the result, not the result itself: a row means some album has a
    // type.
    return row->has_value();
}

}  // namespace tesvani::database::items::virtual_directories
