#include "database/items/shared_albums.h"

#include "database/connection.h"
#include "database/items/images.h"

#include <fmt/core.h>

namespace tesvani::database::items::shared_albums {
namespace {

namespace entity_dirs = entity::virtual_directories;
namespace entity_images = entity::images;

constexpr std::string_view MEMBERS = "path IN (SELECT path FROM virtual_files WHERE parent_id = ?)";

query::Condition selection(std::int32_t album_id, const images::Query& filter) {
    return query::all_of({filter.to_condition(), {std::string(MEMBERS), {album_id}}});
}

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

std::string placeholders(std::size_t n) {
    std::string out = "(";
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out + ")";
}

}  // namespace

utils::Result<std::optional<Album>> find_shared(Session& session, std::string_view key) {
    auto rows = read_albums(session.query("SELECT " + entity_dirs::select_list() +
                                              " FROM virtual_directories WHERE share IS NOT NULL "
                                              "AND share = ? LIMIT 1",
                                          {std::string(key)}));
    if (!rows) return std::move(rows).error().context("find shared album");
    if (rows->empty()) return std::optional<Album>{};
    return std::optional<Album>(std::move(rows->front()));
}

utils::Result<std::vector<Album>> list_shared(Session& session) {
    auto rows = read_albums(session.query("SELECT " + entity_dirs::select_list() +
                                          " FROM virtual_directories WHERE share IS NOT NULL"));
    if (!rows) return std::move(rows).error().context("list shared albums");
    return rows;
}

utils::Result<std::vector<ImageRow>> images_page(Session& session, std::int32_t album_id,
                                                 const images::Query& filter,
                                                 const query::pagination::Pagination& page) {
    const auto condition = selection(album_id, filter);
    const auto order = page.order_column("", entity_images::COLUMN_NAMES);
    return images::find_rows(session,
                             query::where_clause(condition) + " ORDER BY " + order.sql() +
                                 fmt::format(" LIMIT {} OFFSET {}", page.page_size(), page.offset()),
                             condition.params);
}

utils::Result<std::int64_t> images_count(Session& session, std::int32_t album_id,
                                         const images::Query& filter) {
    const auto condition = selection(album_id, filter);
    auto value = session.query_value("SELECT COUNT(*) FROM images" + query::where_clause(condition),
                                     condition.params);
    if (!value) return std::move(value).error().context("count album images");
    return *value ? (*value)->integer().value_or(0) : 0;
}

utils::Result<std::vector<ImageRow>> images_all(Session& session, std::int32_t album_id,
                                                const images::Query& filter) {
    const auto condition = selection(album_id, filter);
    return images::find_rows(session, query::where_clause(condition), condition.params);
}

utils::Result<std::vector<std::string>> export_paths(Session& session, std::int32_t album_id,
                                                     const std::vector<std::int32_t>& ids,
                                                     bool all, std::size_t cap) {
    std::string sql = "SELECT path FROM virtual_files WHERE parent_id = ?";
    Params params{album_id};
    if (!all && !ids.empty()) {
        sql += " AND path IN (SELECT path FROM images WHERE id IN " + placeholders(ids.size()) + ")";
        params.insert(params.end(), ids.begin(), ids.end());
    }
    sql += fmt::format(" LIMIT {}", cap + 1);
    auto rows = session.query(sql, params);
    if (!rows) return std::move(rows).error().context("read export members");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (auto text = row.at(0).text()) out.push_back(std::string(*text));
    }
    return out;
}

utils::Result<std::vector<std::string>> members_among(Session& session, std::int32_t album_id,
                                                      const std::vector<std::string>& paths) {
    if (paths.empty()) return std::vector<std::string>{};
    Params params{album_id};
    params.insert(params.end(), paths.begin(), paths.end());
    auto rows = session.query("SELECT path FROM virtual_files WHERE parent_id = ? AND path IN " +
                                  placeholders(paths.size()),
                              params);
    if (!rows) return std::move(rows).error().context("read album members");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (auto text = row.at(0).text()) out.push_back(std::string(*text));
    }
    return out;
}

utils::Result<std::vector<std::string>> album_names(Session& session) {
    auto rows = session.query("SELECT name FROM virtual_directories WHERE name IS NOT NULL");
    if (!rows) return std::move(rows).error().context("list album names");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        if (auto text = row.at(0).text()) out.push_back(std::string(*text));
    }
    return out;
}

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
