#include "database/items/virtual_directories.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/json_fields.h"
#include "database/items/text.h"
#include "database/row_view.h"
#include "utils/log.h"
#include "utils/parallel.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// Every photo out of the trash at one of the album's members, once per member that names it;
// {0} is the members' key: "path", or "file_hash" for the kinds listed by content. A join from
// the members outward looks each one up in the live photos' index and sorts nothing: the
// counting and the distinct contents are done as the rows come, where SQLite would build two
// temporary trees of every row.
constexpr std::string_view LISTED_PHOTOS =
    "SELECT images.id, images.file_hash, images.path FROM virtual_files JOIN images ON "
    "images.{0} = virtual_files.{0} AND images.deleted_at IS NULL WHERE virtual_files.parent_id = ?";

// The distinct contents among an album's photos. The program's own content hashes (16
// upper-case hexadecimal digits) are kept as the numbers they spell, one to one, and counted
// by sorting; any other text is kept as it is.
class DistinctContents {
public:
    explicit DistinctContents(std::size_t expected) { numbers_.reserve(expected); }

    void add(std::string_view hash) {
        if (auto number = spelled_number(hash)) {
            numbers_.push_back(*number);
        } else {
            others_.emplace(hash);
        }
    }

    void merge(DistinctContents&& other) {
        numbers_.insert(numbers_.end(), other.numbers_.begin(), other.numbers_.end());
        others_.merge(other.others_);
    }

    std::int64_t count() {
        std::sort(numbers_.begin(), numbers_.end());
        const auto numbers = std::unique(numbers_.begin(), numbers_.end()) - numbers_.begin();
        return static_cast<std::int64_t>(numbers) + static_cast<std::int64_t>(others_.size());
    }

private:
    static std::optional<std::uint64_t> spelled_number(std::string_view hash) {
        if (hash.size() != 16) return std::nullopt;
        std::uint64_t number = 0;
        for (const char c : hash) {
            std::uint64_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint64_t>(c - '0');
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint64_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            number = number << 4 | digit;
        }
        return number;
    }

    std::vector<std::uint64_t> numbers_;
    std::unordered_set<std::string> others_;
};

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

namespace {

// The members' key of an album: "file_hash" for the kinds listed by content, else "path".
utils::Result<std::string_view> members_key(Session& session, std::int32_t id) {
    auto kind = session.query_value("SELECT type FROM virtual_directories WHERE id = ?", {id});
    if (!kind) return std::move(kind).error().context(fmt::format("read the kind of album {}", id));
    std::optional<std::string> type;
    if (*kind && (*kind)->text()) type = *(*kind)->text();
    return VirtualDirectory::listed_by_content(type) ? std::string_view("file_hash") : std::string_view("path");
}

// What an album lists, gathered from the rows of LISTED_PHOTOS (or of a share of its members).
class Listed {
public:
    Listed() : contents_(EXPECTED_PHOTOS) { ids_.reserve(EXPECTED_PHOTOS); }

    utils::Result<void> add(const RowView& row) {
        ids_.push_back(row.at(0).integer().value_or(0));
        contents_.add(row.as_text(1));
        // The cover is the first path, as the recount of all albums takes it.
        if (auto path = row.at(2).text(); path && (!first_ || *path < *first_)) first_ = std::string(*path);
        return utils::ok();
    }

    void merge(Listed&& other) {
        ids_.insert(ids_.end(), other.ids_.begin(), other.ids_.end());
        contents_.merge(std::move(other.contents_));
        if (other.first_ && (!first_ || *other.first_ < *first_)) first_ = std::move(other.first_);
    }

    //! The photos listed: members naming the same photo (one path twice, or one content twice)
    //! list it once.
    std::int64_t photos() {
        std::sort(ids_.begin(), ids_.end());
        return static_cast<std::int64_t>(std::unique(ids_.begin(), ids_.end()) - ids_.begin());
    }
    std::int64_t contents() { return contents_.count(); }
    const std::optional<std::string>& first() const { return first_; }

private:
    static constexpr std::size_t EXPECTED_PHOTOS = 1024;
    std::vector<std::int64_t> ids_;
    DistinctContents contents_;
    std::optional<std::string> first_;
};

utils::Result<Listed> walk_listed(Session& session, const std::string& sql, const Params& params) {
    Listed listed;
    auto walked = session.for_each_view(sql, params, [&](const RowView& row) { return listed.add(row); });
    if (!walked) return std::move(walked).error();
    return listed;
}

// Albums with fewer members are walked on one connection: a share costs a statement of its own.
constexpr std::int64_t MEMBERS_PER_SHARE = 2048;
constexpr std::size_t MAX_SHARES = 4;

// The album's members cut into shares of about equal size by their key, each share looked up
// on a connection of `readers` of its own, side by side. Only free readers are taken; with none
// the shares are walked on `session`. The readers see what `session` sees only while it holds
// the write lock and has changed nothing yet.
utils::Result<Listed> walk_listed_in_shares(Session& session, const Connection& readers, std::string_view key,
                                            std::int32_t id) {
    const std::string sql = fmt::format(fmt::runtime(LISTED_PHOTOS), key);
    auto members = session.query_value("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {id});
    if (!members) return std::move(members).error();
    const std::int64_t count = *members ? (*members)->integer().value_or(0) : 0;
    const auto shares = static_cast<std::size_t>(
        std::clamp<std::int64_t>(count / MEMBERS_PER_SHARE, 1, static_cast<std::int64_t>(MAX_SHARES)));
    if (shares == 1) return walk_listed(session, sql, {id});

    // Share i holds the keys from bounds[i] up to the next bound; equal keys stay in one share.
    // Each bound is the key at its place in order, skipped to inside SQLite.
    std::vector<std::string> bounds;
    const std::string at = fmt::format("SELECT {0} FROM virtual_files WHERE parent_id = ? ORDER BY {0} LIMIT 1 OFFSET ?", key);
    for (std::size_t i = 0; i < shares; ++i) {
        auto bound = session.query_value(at, {id, count * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(shares)});
        if (!bound) return std::move(bound).error();
        if (!*bound || !(*bound)->text()) break;
        if (bounds.empty() || *(*bound)->text() != bounds.back()) bounds.push_back(*(*bound)->text());
    }
    if (bounds.empty()) return Listed{};
    const std::string between = sql + fmt::format(" AND virtual_files.{0} >= ? AND virtual_files.{0} < ?", key);
    const std::string from = sql + fmt::format(" AND virtual_files.{0} >= ?", key);
    const auto share_of = [&](std::size_t i) -> std::pair<const std::string*, Params> {
        if (i + 1 == bounds.size()) return {&from, {id, bounds[i]}};
        return {&between, {id, bounds[i], bounds[i + 1]}};
    };

    std::vector<Lease> leases;
    while (leases.size() < bounds.size()) {
        auto lease = readers.try_acquire();
        if (!lease || !*lease) break;
        leases.push_back(std::move(**lease));
    }
    std::vector<utils::Result<Listed>> parts(bounds.size(), Listed{});
    if (leases.empty()) {
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            auto [text, params] = share_of(i);
            parts[i] = walk_listed(session, *text, params);
        }
    } else {
        // Each reader takes the next share until none is left.
        std::atomic<std::size_t> next{0};
        utils::parallel::for_each_chunk(leases.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t reader = begin; reader < end; ++reader) {
                for (std::size_t i = next.fetch_add(1); i < bounds.size(); i = next.fetch_add(1)) {
                    auto [text, params] = share_of(i);
                    parts[i] = walk_listed(leases[reader], *text, params);
                }
            }
        });
    }
    Listed listed;
    for (auto& part : parts) {
        if (!part) return std::move(part).error();
        listed.merge(std::move(*part));
    }
    return listed;
}

// Stores what the album lists: its counts and, when its cover is none of its photos, the first
// path for one; an album listing nothing gets `files` 0 and no cover.
utils::Result<void> store_counts(Session& session, std::int32_t id, Listed& listed) {
    const std::int64_t count = listed.photos();
    const std::int64_t distinct = listed.contents();
    if (count != 0 && listed.first()) {
        // Counts found as stored are not written again: a commit would make every reader drop
        // its cached pages, and the album did not change.
        auto counted = session.execute(
            "UPDATE virtual_directories SET updated_at = ?, files = ?2, images = ?3 WHERE id = ?4 AND "
            "(files IS NOT ?2 OR images IS NOT ?3)",
            {entity::DateTime::now_utc().to_rfc3339(), count, distinct, id});
        if (counted) {
            counted = session.execute(
                fmt::format("UPDATE virtual_directories SET cover = ? WHERE id = ? AND NOT {}", COVER_OF_ALBUM),
                {*listed.first(), id});
        }
        if (!counted) {
            utils::log::error(UPDATE_LOG_TARGET, "update_files: {}", counted.error().describe());
            return std::move(counted).error().context(fmt::format("store counts of album {}", id));
        }
        return utils::ok();
    }
    auto cleared = session.execute(
        "UPDATE virtual_directories SET cover = NULL, files = 0 WHERE id = ? AND (cover IS NOT NULL OR files IS NOT 0)",
        {id});
    if (!cleared) {
        utils::log::error(UPDATE_LOG_TARGET, "update_files clear cover:  {}",
                          cleared.error().describe());
        return std::move(cleared).error().context(fmt::format("clear counts of album {}", id));
    }
    return utils::ok();
}

utils::Result<void> stats_failed(utils::Error error, std::int32_t id) {
    utils::log::error(UPDATE_LOG_TARGET, "update_files stats files  : {}", error.describe());
    return std::move(error).context(fmt::format("count members of album {}", id));
}

}  // namespace

utils::Result<void> VirtualDirectory::update_files(Session& session, std::int32_t id) {
    // The album counts what its page lists: a photo whose content also lies at another path
    // is one photo of an album it was added to, and a photo in the trash is not listed.
    auto key = members_key(session, id);
    if (!key) return std::move(key).error();
    auto listed = walk_listed(session, fmt::format(fmt::runtime(LISTED_PHOTOS), *key), {id});
    if (!listed) return stats_failed(std::move(listed).error(), id);
    return store_counts(session, id, *listed);
}

utils::Result<void> VirtualDirectory::update_files(const Connection& connection, std::int32_t id) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("recount album {}", id));
    return update_files(*lease, id);
}

utils::Result<void> VirtualDirectory::update_files(const Connection& connection, const Connection& readers,
                                                   std::int32_t id) {
    // The write lock is taken first, so that no commit comes between what the readers see and
    // the counts stored.
    auto tx = connection.begin();
    if (!tx) return std::move(tx).error().context(fmt::format("recount album {}", id));
    auto key = members_key(*tx, id);
    if (!key) return std::move(key).error();
    auto listed = walk_listed_in_shares(*tx, readers, *key, id);
    if (!listed) return stats_failed(std::move(listed).error(), id);
    if (auto stored = store_counts(*tx, id, *listed); !stored) return stored;
    return tx->commit();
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
