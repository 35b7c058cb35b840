/*
 * Answers reads about albums and their photos, above all for albums that have a `share` value.
 * Membership is mostly by path: the `virtual_files` rows whose `parent_id` is the album hold paths
 * that are matched with `images.path`. Reads that take a `KeptReads` reuse earlier results as long
 * as the session's content version is unchanged; without a cache or a version they go to the
 * database. `images_page` builds on this by keeping the order of a whole album and fetching only
 * the rows of the requested page.
 */
#include "database/items/shared_albums.h"

#include "database/connection.h"
#include "database/items/id_lists.h"
#include "database/items/images.h"
#include "database/row_sinks.h"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <unordered_map>

namespace tesvani::database::items::shared_albums {
namespace {

namespace entity_dirs = entity::virtual_directories;
namespace entity_images = entity::images;

// The photos at the members' paths; the trash is not shared.
constexpr std::string_view MEMBERS =
    "path IN (SELECT path FROM virtual_files WHERE parent_id = ?) AND deleted_at IS NULL";
// Member rows whose photo is not in the trash, for what a visitor downloads and reads; each
// member is looked up by the images' unique path.
constexpr std::string_view LIVE_MEMBERS =
    "SELECT path FROM virtual_files AS m WHERE parent_id = ? AND NOT EXISTS (SELECT 1 FROM images "
    "WHERE images.path = m.path AND images.deleted_at IS NOT NULL)";

// The count and the full list share this condition, so under one filter they select the same
// photos. The filter's parameters come before the album id, as its text comes first.
query::Condition selection(std::int32_t album_id, const images::Query& filter) {
    return query::all_of({filter.to_condition(), {std::string(MEMBERS), {album_id}}});
}

// Takes the query's result directly, so a failed query passes straight through. One row that
// cannot be read as an album fails the whole list.
utils::Result<std::vector<Album>> read_albums(utils::Result<Rows> rows) {
    if (!rows) return std::move(rows).error();
    std::vector<Album> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto album = entity_dirs::from_row(row);
        if (!album) return std::move(album).error();
        out.push_back(std::move(*album));
    }
    return out;
}

// For 3 this gives `(?,?,?)`. For 0 it would give `()`, so both callers leave out the clause or
// return early when their list is empty.
std::string placeholders(std::size_t n) {
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

// The version to keep reads under: none without a cache, or on a connection that writes,
// where every call reads.
utils::Result<std::optional<ContentVersion>> version_for(Session& session, const KeptReads* kept) {
    if (kept == nullptr) return std::optional<ContentVersion>();
    return session.content_version();
}

// What `read()` gives for `sql` with `params`: taken from `cache` when this connection kept it
// at `version`, else read and, with a version, kept.
template <typename T, typename Read>
utils::Result<std::shared_ptr<const T>> read_kept(ReadCache<T>* cache,
                                                  const std::optional<ContentVersion>& version,
                                                  const std::string& sql, const Params& params,
                                                  Read&& read) {
    const bool keeps = cache != nullptr && version.has_value();
    if (keeps) {
        // The statement and its parameters are looked up along with the version, because one cache
        // holds the results for different albums, filters and keys.
        if (auto found = cache->find(*version, sql, params)) return found;
    }
    // A failed read returns before anything is kept, so the next call tries again.
    auto value = read();
    if (!value) return std::move(value).error();
    // The cache and the caller share this one object. It is const, so a caller that wants to
    // change or hand out the value has to copy it.
    auto shared = std::make_shared<const T>(std::move(*value));
    if (keeps) cache->keep(*version, sql, params, shared);
    return shared;
}

}  // namespace

// Finding no album is a result too: the empty optional is kept like a found album, so asking again
// for an unknown key need not read again while the version holds.
utils::Result<std::optional<Album>> find_shared(Session& session, std::string_view key,
                                                KeptReads* kept) {
    const std::string sql = "SELECT " + entity_dirs::select_list() +
                            " FROM virtual_directories WHERE share IS NOT NULL AND share = ? LIMIT 1";
    const Params params{std::string(key)};
    auto version = version_for(session, kept);
    if (!version) return std::move(version).error().context("find shared album");
    auto found = read_kept(
        kept ? &kept->albums : nullptr, *version, sql, params,
        [&]() -> utils::Result<std::optional<Album>> {
            auto rows = read_albums(session.query(sql, params));
            if (!rows) return std::move(rows).error();
            if (rows->empty()) return std::optional<Album>{};
            return std::optional<Album>(std::move(rows->front()));
        });
    if (!found) return std::move(found).error().context("find shared album");
    // Unwraps the result and then the shared pointer, and copies the album, leaving the kept one
    // untouched.
    return **found;
}

// Takes no cache, so each call runs the query.
utils::Result<std::vector<Album>> list_shared(Session& session) {
    auto rows = read_albums(session.query("SELECT " + entity_dirs::select_list() +
                                          " FROM virtual_directories WHERE share IS NOT NULL"));
    if (!rows) return std::move(rows).error().context("list shared albums");
    return rows;
}

// There are two routes to the same page. Without a version, one statement sorts, cuts and reads;
// with one, the ids of the whole album are kept in order and the page is a slice of them. Both
// must use the same `chosen` statement and ordering, or pages would shift between the routes.
utils::Result<void> images_page(Session& session, std::int32_t album_id, const images::Query& filter,
                                const query::pagination::Pagination& page, KeptReads* kept,
                                RowSink& out) {
    // The members are walked once each by path and each image is found through its unique
    // path, whatever the filter. The members' alias exposes no other column, so the filter and
    // the order name the image's. Equal keys are ordered by path, as that walk left them.
    const auto condition = query::all_of({filter.to_condition(), {"deleted_at IS NULL", {}}});
    const auto order = page.order_column("", entity_images::COLUMN_NAMES);
    const std::string ordering = " ORDER BY " + order.sql() + ", path ASC";
    // The album id goes first, since its placeholder stands in the inner SELECT, ahead of the
    // filter's WHERE clause.
    Params params{album_id};
    params.insert(params.end(), condition.params.begin(), condition.params.end());
    // DISTINCT makes a path entered twice in the album count once; otherwise its id would take two
    // places in the kept order and push later photos onto other pages.
    const std::string chosen =
        "SELECT id FROM (SELECT DISTINCT path AS member_path FROM virtual_files WHERE parent_id = "
        "?) AS members CROSS JOIN images ON images.path = members.member_path" +
        query::where_clause(condition) + ordering;
    const auto context = [&] { return fmt::format("read album {} page", album_id); };

    auto version = version_for(session, kept);
    if (!version) return std::move(version).error().context(context());
    // The inner LIMIT picks the page's ids, but `IN` treats them as a set without order, so the
    // ordering is repeated on the outer statement.
    if (!*version) {
        // Only the page's ids go through the sort; its rows are then read whole.
        auto rows = images::find_rows(
            session,
            " WHERE id IN (" + chosen +
                fmt::format(" LIMIT {} OFFSET {})", page.page_size(), page.offset()) + ordering,
            params, out);
        if (!rows) return std::move(rows).error().context(context());
        return utils::ok();
    }

    // Each page needs the image of every member: the order is read once and kept while the
    // database stays as it was, so that a page reads only its own rows.
    auto ids = read_kept(&kept->orders, *version, chosen, params,
                         [&]() -> utils::Result<std::vector<std::int32_t>> {
                             // This `out` is the list of ids and hides the row sink of the same
                             // name.
                             std::vector<std::int32_t> out;
                             auto walked = session.for_each(
                                 chosen, params, [&](const Row& row) -> utils::Result<void> {
                                     out.push_back(static_cast<std::int32_t>(
                                         row.at(0).integer().value_or(0)));
                                     return utils::ok();
                                 });
                             if (!walked) return std::move(walked).error();
                             return out;
                         });
    if (!ids) return std::move(ids).error().context(context());
    const auto& order_ids = **ids;
    const auto offset = static_cast<std::uint64_t>(page.offset());
    // A page past the end is empty, not an error. The test also protects the unsigned subtraction
    // below, which would wrap to a huge count if the offset were larger than the size.
    if (offset >= order_ids.size()) return utils::ok();
    // The last page may be short: with 45 ids, offset 40 and page size 20, the count is min(5, 20)
    // = 5.
    const auto count = std::min<std::uint64_t>(order_ids.size() - offset, page.page_size());
    // A view into the kept order, valid because `ids` holds its shared pointer until the function
    // returns.
    const std::span<const std::int32_t> chosen_ids(order_ids.data() + offset, count);
    // The sink may already hold rows of the caller, so this marks where the page begins, for the
    // truncation below.
    const std::size_t before = out.size();
    // The rows are fetched in chunks, and an `IN` list returns them in no set order, so they pass
    // through `in_order_of` with the page's ids instead of going straight to `out`.
    auto read = in_order_of(chosen_ids, out, [&](RowSink& rows) {
        return id_lists::for_each_chunk(
            chosen_ids, [&](const std::string& in_list, const Params& chunk) -> utils::Result<void> {
                return images::find_rows(session, " WHERE id IN " + in_list, chunk, rows);
            });
    });
    if (!read) return std::move(read).error().context(context());
    // The rows are those of the kept order only when nothing was committed in between;
    // otherwise this page is read afresh, and the next one keeps the new order.
    auto after = session.content_version();
    if (!after) return std::move(after).error().context(context());
    if (*after != *version) {
        // Drops only what this call added, so that the second read does not leave photos in the
        // list twice.
        out.truncate(before);
        // Passing no cache leaves the version empty, so the call takes the single-statement route
        // and cannot come back here: there is at most one retry.
        return images_page(session, album_id, filter, page, nullptr, out);
    }
    return utils::ok();
}

// Collects the page as models by running the sink form on a local list; on failure the rows
// gathered so far are dropped with it.
utils::Result<std::vector<ImageRow>> images_page(Session& session, std::int32_t album_id,
                                                 const images::Query& filter,
                                                 const query::pagination::Pagination& page,
                                                 KeptReads* kept) {
    ModelRows<ImageRow, entity_images::from_view> rows;
    auto read = images_page(session, album_id, filter, page, kept, rows);
    if (!read) return std::move(read).error();
    return std::move(rows).take();
}

utils::Result<std::int64_t> images_count(Session& session, std::int32_t album_id,
                                         const images::Query& filter) {
    const auto condition = selection(album_id, filter);
    auto value = session.query_value("SELECT COUNT(*) FROM images" + query::where_clause(condition),
                                     condition.params);
    if (!value) return std::move(value).error().context("count album images");
    return *value ? (*value)->integer().value_or(0) : 0;
}

// No order and no limit are set: the sequence is up to the database, and all matching photos are
// held in memory at once.
utils::Result<std::vector<ImageRow>> images_all(Session& session, std::int32_t album_id,
                                                const images::Query& filter) {
    const auto condition = selection(album_id, filter);
    return images::find_rows(session, query::where_clause(condition), condition.params);
}

utils::Result<std::vector<std::string>> export_paths(Session& session, std::int32_t album_id,
                                                     const std::vector<std::int32_t>& ids,
                                                     bool all, std::size_t cap) {
    // Only a trashed photo rules a member out here, so a member whose path has no `images` row
    // still passes. Conditions built on `MEMBERS` are applied to `images` itself and thus need
    // such a row.
    std::string sql(LIVE_MEMBERS);
    Params params{album_id};
    // The ids narrow the export only when `all` is false and the list is not empty; otherwise the
    // whole album is meant. Ids of photos outside the album add nothing, as the member condition
    // still applies.
    if (!all && !ids.empty()) {
        sql += " AND path IN (SELECT path FROM images WHERE id IN " + placeholders(ids.size()) + ")";
        params.insert(params.end(), ids.begin(), ids.end());
    }
    // Asks for one row beyond the cap so that the caller can tell a full export from one that is
    // too large: with a cap of 500, 501 paths mean there are more.
    sql += fmt::format(" LIMIT {}", cap + 1);
    auto rows = session.query(sql, params);
    if (!rows) return std::move(rows).error().context("read export members");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (auto text = row.at(0).text()) out.push_back(std::string(*text));
    }
    return out;
}

// Gives the subset of `paths` that are live members of the album. The result follows the
// database's order, not that of `paths`, so callers should not match the two by position.
utils::Result<std::vector<std::string>> members_among(Session& session, std::int32_t album_id,
                                                      const std::vector<std::string>& paths,
                                                      KeptReads* kept) {
    // Besides saving a query, this keeps an empty `IN ()` out of the statement.
    if (paths.empty()) return std::vector<std::string>{};
    Params params{album_id};
    params.insert(params.end(), paths.begin(), paths.end());
    const std::string sql = std::string(LIVE_MEMBERS) + " AND path IN " + placeholders(paths.size());
    auto version = version_for(session, kept);
    if (!version) return std::move(version).error().context("read album members");
    auto found = read_kept(
        kept ? &kept->members : nullptr, *version, sql, params,
        [&]() -> utils::Result<std::vector<std::string>> {
            auto rows = session.query(sql, params);
            if (!rows) return std::move(rows).error();
            std::vector<std::string> out;
            for (const auto& row : *rows) {
                if (auto text = row.at(0).text()) out.push_back(std::string(*text));
            }
            return out;
        });
    if (!found) return std::move(found).error().context("read album members");
    return **found;
}

utils::Result<std::optional<std::string>> member_image_path(Session& session, std::int32_t album_id,
                                                            std::int32_t image_id) {
    // The image id comes first because the placeholder inside `MEMBERS` follows it. An unknown id,
    // a photo of another album and one in the trash all give the same empty result.
    auto rows = session.query(fmt::format("SELECT path FROM images WHERE id = ? AND {}", MEMBERS),
                              Params{image_id, album_id});
    if (!rows) return std::move(rows).error().context(fmt::format("read member image {}", image_id));
    for (const auto& row : *rows) {
        if (auto text = row.at(0).text()) return std::optional<std::string>(std::string(*text));
    }
    return std::optional<std::string>();
}

// The reverse of `member_image_path`, under the same membership rule: the path must belong to this
// album and its photo must not be in the trash.
utils::Result<std::optional<std::int32_t>> member_image_id(Session& session, std::int32_t album_id,
                                                           const std::string& path) {
    auto rows = session.query(fmt::format("SELECT id FROM images WHERE path = ? AND {}", MEMBERS),
                              Params{path, album_id});
    if (!rows) return std::move(rows).error().context("read the album's cover");
    for (const auto& row : *rows) {
        if (auto id = row.at(0).integer()) return std::optional<std::int32_t>(static_cast<std::int32_t>(*id));
    }
    return std::optional<std::int32_t>();
}

// Covers albums that are not shared as well, and a name used by two albums appears twice.
utils::Result<std::vector<std::string>> album_names(Session& session) {
    auto rows = session.query("SELECT name FROM virtual_directories WHERE name IS NOT NULL");
    if (!rows) return std::move(rows).error().context("list album names");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (auto text = row.at(0).text()) out.push_back(std::string(*text));
    }
    return out;
}

// Albums with the same name are taken together. Photos are matched by `file_hash` here, not by
// path, so a copy of a member's file stored elsewhere is listed too, and `deleted_at` is not
// tested.
utils::Result<std::vector<ImageRow>> images_of_albums_named(
    Session& session, const std::string& name, const query::pagination::Pagination& page) {
    const auto order = page.order_column("", entity_images::COLUMN_NAMES);
    return images::find_rows(
        session,
        " WHERE file_hash IN (SELECT file_hash FROM virtual_files WHERE parent_id IN (SELECT id "
        "FROM virtual_directories WHERE name = ?)) ORDER BY " +
            order.sql() + fmt::format(" LIMIT {} OFFSET {}", page.page_size(), page.offset()),
        {name});
}

}  // namespace tesvani::database::items::shared_albums
