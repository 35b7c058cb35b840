#include "database/items/virtual_directories.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/json_fields.h"
#include "database/items/text.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace tesvani::database::items::virtual_directories {

namespace {

constexpr std::string_view UPDATE_LOG_TARGET =
    "tesvani_lib::database::items::virtual_directories::update";

// An album's cover is the path of one of its photos; a cover that a rename, a move or a
// removal left behind is none.
// Looked up from the cover's one photo: a list of the album's contents would cost a pass over
// all its members.
constexpr std::string_view COVER_OF_ALBUM =
    "COALESCE(EXISTS (SELECT 1 FROM images JOIN virtual_files ON virtual_files.file_hash = images.file_hash "
    "WHERE images.path = virtual_directories.cover AND virtual_files.parent_id = virtual_directories.id), 0)";

// The members' key ("path", or "file_hash" for the kinds listed by content) stands for {0}.
constexpr std::string_view RECOUNT =
    "SELECT COUNT(images.id) AS count, COUNT(DISTINCT images.file_hash) AS distinct_count, "
    "MIN(images.path) FROM images WHERE images.deleted_at IS NULL AND images.{0} IN "
    "(SELECT {0} FROM virtual_files WHERE parent_id = ?)";

// The kinds whose pages list the photos by their members' content, every copy included.
constexpr std::array<std::string_view, 6> LISTED_BY_CONTENT = {
    "group", "same", "zeroshot", "img_group", "semantic", "ocr_group"};

// The same kinds as an SQL list.
std::string listed_by_content_sql() {
    std::string out = "(";
    for (const auto kind : LISTED_BY_CONTENT) {
        out += fmt::format("{}'{}'", out.size() > 1 ? ", " : "", kind);
    }
    return out + ")";
}

}  // namespace

bool VirtualDirectory::listed_by_content(const std::optional<std::string>& type) {
    return type && std::find(LISTED_BY_CONTENT.begin(), LISTED_BY_CONTENT.end(), *type) !=
                       LISTED_BY_CONTENT.end();
}

utils::Result<VirtualDirectory> VirtualDirectory::from_json(const nlohmann::json& body) {
    VirtualDirectory album;
    json_fields::Reader reader(body);
    reader.required("name", album.name);
    reader.optional("description", album.description);
    reader.required("parent_id", album.parent_id);
    reader.optional("files", album.files);
    reader.optional("images", album.images);
    reader.optional("type", album.type);
    reader.optional("relational_table", album.relational_table);
    reader.optional("relational_id", album.relational_id);
    reader.optional("cover", album.cover);
    reader.optional("matcher", album.matcher);
    reader.optional("features", album.features);
    reader.optional("extra", album.extra);
    reader.optional("auto", album.auto_);
    reader.optional("password", album.password);
    reader.optional("share", album.share);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return album;
}

entity::virtual_directories::ActiveModel VirtualDirectory::to_model() const {
    entity::virtual_directories::ActiveModel row;
    row.name = name;
    if (description) row.description = *description;
    row.parent_id = parent_id;
    if (files) row.files = *files;
    if (images) row.images = *images;
    if (type) row.type = *type;
    if (relational_table) row.relational_table = *relational_table;
    if (relational_id) row.relational_id = *relational_id;
    if (cover) row.cover = *cover;
    if (features) row.features = *features;
    if (matcher) row.matcher = *matcher;
    if (extra) row.extra = *extra;
    if (auto_) row.auto_ = *auto_;
    if (password) row.password = *password;
    // A blank share key ends the sharing.
    if (share) {
        if (is_blank(*share)) {
            row.share = std::nullopt;
        } else {
            row.share = *share;
        }
    }
    return row;
}

utils::Result<std::int32_t> VirtualDirectory::create(
    const entity::virtual_directories::ActiveModel& row, Session& session) {
    auto id = entity::virtual_directories::insert(session, row);
    if (!id) return std::move(id).error().context("create album");
    return id;
}

std::vector<entity::virtual_directories::ActiveModel> batch_album_rows(
    const VirtualDirectory& base, const std::vector<std::string>& names) {
    std::vector<entity::virtual_directories::ActiveModel> rows;
    for (const auto& name : names) {
        const auto trimmed = trim(name);
        if (trimmed.empty()) continue;
        VirtualDirectory album = base;
        album.name = std::string(trimmed);
        auto row = album.to_model();
        row.created_at = entity::DateTime::now_utc();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<entity::virtual_directories::ActiveModel> label_album_rows(
    const std::vector<LabelItem>& items, const std::vector<std::string>& used_matchers,
    std::int32_t parent_id, const std::string& type) {
    std::vector<entity::virtual_directories::ActiveModel> rows;
    for (const auto& item : items) {
        if (std::find(used_matchers.begin(), used_matchers.end(), item.matcher) !=
            used_matchers.end()) {
            continue;
        }
        VirtualDirectory album;
        album.name = item.name;
        album.parent_id = parent_id;
        if (parent_id == 0) album.type = type;
        album.cover = item.cover;
        album.matcher = item.matcher;
        album.features = item.features;
        album.files = 0;
        album.images = 0;
        album.auto_ = false;
        auto row = album.to_model();
        row.created_at = entity::DateTime::now_utc();
        rows.push_back(std::move(row));
    }
    return rows;
}

utils::Result<void> VirtualDirectory::update_files(Session& session, std::int32_t id) {
    // The album counts what its page lists: a photo whose content also lies at another path
    // is one photo of an album it was added to, and a photo in the trash is not listed.
    auto kind = session.query_value("SELECT type FROM virtual_directories WHERE id = ?", {id});
    if (!kind) return std::move(kind).error().context(fmt::format("read the kind of album {}", id));
    std::optional<std::string> type;
    if (*kind && (*kind)->text()) type = *(*kind)->text();
    const std::string_view key = listed_by_content(type) ? "file_hash" : "path";
    // Each member is looked up in an index of the photos out of the trash that holds all the
    // statement reads, so no photo row is visited and the trash is not stepped over. The
    // cover is the first path, as the recount of all albums takes it.
    auto stats = session.query_one(fmt::format(fmt::runtime(RECOUNT), key), {id});
    if (!stats) {
        utils::log::error(UPDATE_LOG_TARGET, "update_files stats files  : {}",
                          stats.error().describe());
        return std::move(stats).error().context(fmt::format("count members of album {}", id));
    }
    std::int64_t count = 0;
    std::int64_t distinct = 0;
    const std::string* cover = nullptr;
    if (*stats) {
        const Row& row = **stats;
        count = row.at(0).integer().value_or(0);
        distinct = row.at(1).integer().value_or(0);
        cover = row.at(2).text();
    }
    if (count != 0 && cover != nullptr) {
        auto counted = session.execute(
            "UPDATE virtual_directories SET updated_at = ?, files = ?, images = ? WHERE id = ?",
            {entity::DateTime::now_utc().to_rfc3339(), count, distinct, id});
        if (counted) {
            counted = session.execute(
                fmt::format("UPDATE virtual_directories SET cover = ? WHERE id = ? AND NOT {}", COVER_OF_ALBUM),
                {*cover, id});
        }
        if (!counted) {
            utils::log::error(UPDATE_LOG_TARGET, "update_files: {}", counted.error().describe());
            return std::move(counted).error().context(fmt::format("store counts of album {}", id));
        }
        return utils::ok();
    }
    auto cleared = session.execute(
        "UPDATE virtual_directories SET cover = NULL, files = 0 WHERE id = ?", {id});
    if (!cleared) {
        utils::log::error(UPDATE_LOG_TARGET, "update_files clear cover:  {}",
                          cleared.error().describe());
        return std::move(cleared).error().context(fmt::format("clear counts of album {}", id));
    }
    return utils::ok();
}

utils::Result<void> VirtualDirectory::update_files(const Connection& connection, std::int32_t id) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("recount album {}", id));
    return update_files(*lease, id);
}

utils::Result<void> VirtualDirectory::update_files_of_image(Session& session,
                                                            std::int32_t image_id) {
    auto albums = session.query(
        "SELECT DISTINCT parent_id FROM virtual_files WHERE path = (SELECT path FROM images WHERE "
        "id = ?1) OR "
        "file_hash = (SELECT file_hash FROM images WHERE id = ?1)",
        {image_id});
    if (!albums)
        return std::move(albums).error().context(
            fmt::format("read the albums of image {}", image_id));
    for (const auto& row : *albums) {
        if (auto counted =
                update_files(session, static_cast<std::int32_t>(row.at(0).integer().value_or(0)));
            !counted) {
            return counted;
        }
    }
    return utils::ok();
}

utils::Result<void> VirtualDirectory::update_stale_files(Session& session) {
    // The counts as `update_files` makes them: each listed image row once per album.
    const std::string by_content = listed_by_content_sql();
    const std::string COUNTS = fmt::format(
        "WITH by_content AS (SELECT id FROM virtual_directories WHERE type IN {0}), "
        "listed AS (SELECT m.parent_id AS id, images.id AS image, images.file_hash AS hash, "
        "images.path AS path "
        "FROM virtual_files m JOIN images ON images.path = m.path "
        "WHERE images.deleted_at IS NULL AND m.parent_id NOT IN by_content "
        "UNION SELECT m.parent_id, images.id, images.file_hash, images.path "
        "FROM virtual_files m JOIN images ON images.file_hash = m.file_hash "
        "WHERE images.deleted_at IS NULL AND m.parent_id IN by_content), "
        "counts AS (SELECT id, COUNT(*) AS files, COUNT(DISTINCT hash) AS images, MIN(path) AS "
        "first "
        "FROM listed GROUP BY id) ",
        by_content);
    auto counted = session.execute(
        fmt::format("{0}UPDATE virtual_directories SET updated_at = ?, files = counts.files, images = counts.images, "
                    "cover = CASE WHEN {1} THEN virtual_directories.cover ELSE counts.first END FROM counts "
                    "WHERE counts.id = virtual_directories.id AND (virtual_directories.files IS NOT counts.files OR "
                    "virtual_directories.images IS NOT counts.images OR NOT {1})",
                    COUNTS, COVER_OF_ALBUM),
        {entity::DateTime::now_utc().to_rfc3339()});
    if (!counted) return std::move(counted).error().context("recount albums");
    auto emptied = session.execute(
        fmt::format("{}UPDATE virtual_directories SET cover = NULL, files = 0 WHERE id IN "
                    "(SELECT parent_id FROM virtual_files) AND id NOT IN (SELECT id FROM counts) "
                    "AND (files IS NOT 0 OR cover IS NOT NULL)",
                    COUNTS));
    if (!emptied) return std::move(emptied).error().context("clear the counts of albums without photos");
    return utils::ok();
}

utils::Result<void> VirtualDirectory::update_stale_files(const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context("recount albums");
    return update_stale_files(*lease);
}

utils::Result<void> VirtualDirectory::auto_clean(Session& session) {
    auto deleted = session.execute(
        "DELETE FROM virtual_directories WHERE auto = 1 AND id NOT IN "
        "(SELECT parent_id FROM virtual_files GROUP BY parent_id)");
    if (!deleted) return std::move(deleted).error().context("remove automatic albums without members");
    return utils::ok();
}

utils::Result<void> VirtualDirectory::auto_clean(const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context("remove automatic albums without members");
    return auto_clean(*lease);
}

utils::Result<std::vector<std::int32_t>> VirtualDirectory::sub_tree(Session& session,
                                                                    std::int32_t id) {
    // UNION (not UNION ALL) drops rows already seen, so a cycle in stored parents ends the walk.
    auto rows = session.query(
        "WITH RECURSIVE sub_tree(id) AS ("
        "SELECT id FROM virtual_directories WHERE id = ? "
        "UNION "
        "SELECT t.id FROM virtual_directories t INNER JOIN sub_tree st ON t.parent_id = st.id"
        ") SELECT id FROM sub_tree",
        {id});
    if (!rows) return std::move(rows).error().context(fmt::format("read sub-albums of {}", id));
    std::vector<std::int32_t> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) {
        if (auto value = row.at(0).integer()) ids.push_back(static_cast<std::int32_t>(*value));
    }
    return ids;
}

utils::Result<void> VirtualDirectory::check_parent(Session& session, std::int32_t id,
                                                   std::int32_t parent_id) {
    if (parent_id == 0) return utils::ok();
    const auto refused = [&] {
        return utils::Error(fmt::format(
            "400|album {} cannot be placed inside itself or one of its sub-albums", id));
    };
    if (parent_id == id) return refused();
    auto below = sub_tree(session, id);
    if (!below) return std::move(below).error();
    if (std::find(below->begin(), below->end(), parent_id) != below->end()) return refused();
    return utils::ok();
}

}  // namespace tesvani::database::items::virtual_directories
