#include "database/items/images_lists.h"

#include "database/connection.h"
#include "database/entity/virtual_directories.h"
#include "database/items/images.h"
#include "database/items/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace tesvani::database::items::images {
namespace {

namespace entity_images = entity::images;

// "(?,?,...)" for n bound values.
std::string placeholders(std::size_t n) {
    std::string out(2 * n + 1, ',');
    out.front() = '(';
    for (std::size_t i = 0; i < n; ++i) out[2 * i + 1] = '?';
    out.back() = ')';
    return out;
}

// The ORDER BY of a member list, with LIMIT/OFFSET only when the request gave a limit.
std::string member_tail(const query::pagination::Pagination& page) {
    std::string tail =
        " ORDER BY " + page.order_column("images", entity_images::COLUMN_NAMES).sql();
    if (page.limit) tail += fmt::format(" LIMIT {} OFFSET {}", page.page_size(), page.offset());
    return tail;
}

std::vector<entity_images::Model> or_empty(utils::Result<std::vector<entity_images::Model>> rows) {
    return rows ? std::move(*rows) : std::vector<entity_images::Model>{};
}

// The album's path matcher as a LIKE pattern: "*" becomes "%", else the text anywhere.
std::string matcher_pattern(const std::string& matcher) {
    if (matcher.find('*') == std::string::npos) return "%" + matcher + "%";
    std::string out = matcher;
    std::replace(out.begin(), out.end(), '*', '%');
    return out;
}

}  // namespace

std::vector<entity_images::Model> find_by_faces(const Query& filter,
                                                const query::pagination::Pagination& page,
                                                const std::vector<std::int32_t>& face_ids,
                                                Session& session) {
    if (face_ids.empty()) return {};
    Params ids(face_ids.begin(), face_ids.end());
    const query::Condition condition = query::all_of(
        {filter.to_condition(),
         {"images.file_hash IN (SELECT file_hash FROM faces WHERE id IN " +
              placeholders(face_ids.size()) + ") AND images.deleted_at IS NULL",
          std::move(ids)}});
    return or_empty(find_rows(session, query::where_clause(condition) + member_tail(page),
                              condition.params));
}

utils::Result<std::vector<entity_images::Model>> find_by_vfs_dir_id(
    const Query& filter, const query::pagination::Pagination& page, std::int32_t dir_id,
    bool by_hash, Session& session) {
    auto album = entity::virtual_directories::find_by_id(session, dir_id);
    if (!album) return std::move(album).error().context(fmt::format("read album {}", dir_id));
    if (!*album) return std::vector<entity_images::Model>{};

    const std::string key = by_hash ? "file_hash" : "path";
    query::Condition members{"images." + key + " IN (SELECT " + key +
                                 " FROM virtual_files WHERE parent_id = ?) AND "
                                 "images.deleted_at IS NULL",
                             {dir_id}};
    const auto& matcher = (*album)->matcher;
    if (matcher && !matcher->empty()) {
        // The matcher branch lists soft-deleted images too: it stands for a folder pattern.
        members = query::any_of({{"images.path LIKE ?", {matcher_pattern(*matcher)}},
                                 std::move(members)});
    }
    const query::Condition condition = query::all_of({filter.to_condition(), std::move(members)});
    return or_empty(find_rows(session, query::where_clause(condition) + member_tail(page),
                              condition.params));
}

std::string hue_pattern(double hue) {
    // Snapped hues are whole multiples of 20; other values keep their shortest decimal text.
    if (std::isfinite(hue) && hue == std::trunc(hue)) {
        return fmt::format("%{}%", static_cast<long long>(hue));
    }
    return fmt::format("%{}%", hue);
}

std::vector<entity_images::Model> find_by_color(const std::string& pattern, Session& session) {
    // The colour list lives in `colors`; a row whose text is not JSON yields no entries instead
    // of failing the whole statement.
    auto rows = session.query("SELECT " + entity_images::select_list("images") +
                                  " FROM images, json_each(CASE WHEN json_valid(images.colors) "
                                  "THEN images.colors END) WHERE value LIKE ?;",
                              {pattern});
    std::vector<entity_images::Model> out;
    if (!rows) return out;
    for (const Row& row : *rows) {
        auto model = entity_images::from_row(row);
        if (!model) return {};
        // Lists never carry the feature vectors.
        model->color_features.reset();
        model->features.reset();
        out.push_back(std::move(*model));
    }
    return out;
}

utils::Result<std::vector<entity_images::Model>> duplicates(Session& session) {
    std::vector<std::string> hashes;
    for (auto& row : Image::duplicate(session)) hashes.push_back(std::move(row.file_hash));
    if (hashes.empty()) return std::vector<entity_images::Model>{};
    Params params(hashes.begin(), hashes.end());
    return find_rows(session,
                     " WHERE file_hash IN " + placeholders(hashes.size()) +
                         " AND deleted_at IS NULL ORDER BY file_hash ASC",
                     params);
}

std::vector<std::string> keywords(Session& session) {
    auto rows = session.query(
        "SELECT keywords FROM images WHERE keywords IS NOT NULL AND keywords <> '' AND "
        "deleted_at IS NULL GROUP BY keywords");
    std::vector<std::string> out;
    if (!rows) return out;
    for (const Row& row : *rows) {
        const std::string* text = row.at(0).text();
        if (text == nullptr) continue;
        std::string_view rest = *text;
        while (true) {
            auto semi = rest.find(';');
            out.emplace_back(trim(rest.substr(0, semi)));
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

utils::Result<void> restore(std::int32_t id, Session& session) {
    return Image::update_by({{entity_images::Column::DeletedAt, Value()}}, {"id = ?", {id}},
                            session);
}

utils::Result<void> restore_all(Session& session) {
    return Image::update_by({{entity_images::Column::DeletedAt, Value()}},
                            {"deleted_at IS NOT NULL", {}}, session);
}

}  // namespace tesvani::database::items::images
