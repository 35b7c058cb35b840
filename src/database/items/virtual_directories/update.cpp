/*
 * Changes album rows and copies member rows between albums. Methods that write members do it with
 * one INSERT from a SELECT and then call update_files on the receiving album in the same
 * transaction, so its count includes the rows just written. The upserts, when given a name, first
 * look for an album of that name and return its id as it stands. Only without a match do they
 * build new rows, with scope_row for a container and label_album_rows for labels. Checks for a
 * missing album or an empty name come before the first write.
 */
#include "database/items/virtual_directories.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/id_lists.h"
#include "database/items/text.h"
#include "utils/time.h"

#include <fmt/core.h>

#include <unordered_set>

// Album changes: the record update, soft delete and restore, copying and merging members,
// duplication, and the scope and label albums of the grouping jobs.
namespace tesvani::database::items::virtual_directories {

namespace {

namespace entity_dirs = entity::virtual_directories;

// The member columns a copy takes from its source, `parent_id` and `type` apart.
constexpr std::string_view COPIED_MEMBER_COLUMNS =
    "name, path, extra, file_hash, created_at, updated_at, deleted_at";

// The id of the first album named exactly `name`, of any type and state.
utils::Result<std::optional<std::int32_t>> album_named(Session& session, std::string_view name) {
    // The result has two layers that callers test in turn: an error if the query failed, and an
    // empty optional if no album has the name. The comparison is exact, so callers trim the name
    // first.
    auto value = session.query_value("SELECT id FROM virtual_directories WHERE name = ? LIMIT 1",
                                     {name});
    if (!value) return std::move(value).error();
    if (!*value) return std::optional<std::int32_t>();
    return std::optional<std::int32_t>(static_cast<std::int32_t>((*value)->integer().value_or(0)));
}

// A top-level row of the grouping jobs: no members counted yet, not automatic.
entity_dirs::ActiveModel scope_row(std::string name, std::string type) {
    // The counters start at an explicit 0, and created_at is set on the row after to_model has
    // built it.
    VirtualDirectory album;
    album.name = std::move(name);
    album.type = std::move(type);
    album.parent_id = 0;
    album.files = 0;
    album.images = 0;
    album.auto_ = false;
    auto row = album.to_model();
    row.created_at = entity::DateTime::now_utc();
    return row;
}

}  // namespace

utils::Result<void> VirtualDirectory::update(const Connection& connection, std::int32_t id,
                                              const VirtualDirectory& album) {
    // The id comes from the argument and not from `album`, and the update time is stamped here
    // whatever the caller filled in.
    auto row = album.to_model();
    row.id = id;
    row.updated_at = std::optional(entity::DateTime::now_utc());
    // The parent check and the write share one transaction, so a concurrent move cannot slip a
    // cycle in between.
    return connection.transaction([&](Session& tx) -> utils::Result<void> {
        // Tests the new parent before anything is written, so a refused move leaves the old row as
        // it was.
        if (auto checked = check_parent(tx, id, album.parent_id); !checked) return checked;
        auto updated = entity_dirs::update(tx, row);
        if (!updated) return std::move(updated).error();
        return utils::ok();
    });
}

// Stamps this one row only: nested albums and members keep their own deleted_at. The mark is what
// delete_all selects on, and restore can clear it until then. An id without an album changes
// nothing and is not an error.
utils::Result<void> VirtualDirectory::disable(const Connection& connection, std::int32_t id) {
    auto done = connection.execute(
        "UPDATE virtual_directories SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
    if (!done) return std::move(done).error().context(fmt::format("soft-delete album {}", id));
    return utils::ok();
}

// Clears the mark whether or not it was set, so restoring a live album leaves it live.
utils::Result<void> VirtualDirectory::restore(const Connection& connection, std::int32_t id) {
    auto done =
        connection.execute("UPDATE virtual_directories SET deleted_at = NULL WHERE id = ?", {id});
    if (!done) return std::move(done).error().context(fmt::format("restore album {}", id));
    return utils::ok();
}

// Copies the member rows of src_id into dst_id; with `copy` false the source album row is then
// deleted, which makes it a merge. The new rows keep path, name and content hash but get ids of
// their own, since `id` is not among the copied columns.
utils::Result<void> VirtualDirectory::move_to(const Connection& connection, std::int32_t src_id,
                                              std::int32_t dst_id, bool copy) {
    auto found = connection.query_value("SELECT COUNT(*) FROM virtual_directories WHERE id = ?",
                                        {dst_id});
    if (!found) return std::move(found).error().context(fmt::format("look up album {}", dst_id));
    // COUNT(*) gives a row even when nothing matches, so a missing target shows up as 0 and not as
    // an empty result. Without this test the members would be written under an album that does not
    // exist.
    if (!*found || (*found)->integer().value_or(0) == 0) return utils::Error("parent not found");
    // Merging an album into itself would double its members and then delete it.
    if (!copy && src_id == dst_id) return utils::ok();
    // The bound ids are, in order, the new parent_id, the album whose type is looked up, and the
    // album whose members are read. Using {0} twice puts the same column list in the INSERT and
    // the SELECT, so that the values land in the right columns.
    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        // The members take the kind of the album they land in: copied from a place album into
        // an album of the user's, they are the user's, and no grouping counts them as its own.
        auto copied = tx.execute(
            fmt::format("INSERT INTO virtual_files (parent_id, type, {0}) SELECT ?, "
                        "(SELECT type FROM virtual_directories WHERE id = ?), {0} "
                        "FROM virtual_files WHERE parent_id = ?",
                        COPIED_MEMBER_COLUMNS),
            {dst_id, dst_id, src_id});
        if (!copied) return std::move(copied).error();
        if (!copy) {
            auto removed = tx.execute("DELETE FROM virtual_directories WHERE id = ?", {src_id});
            if (!removed) return std::move(removed).error();
        }
        // Runs after the insert, because the count has to include the rows that just arrived.
        return update_files(tx, dst_id);
    });
    if (!done) {
        return std::move(done).error().context(
            fmt::format("move the members of album {} to {}", src_id, dst_id));
    }
    return utils::ok();
}

// Builds a new row from the source album, then copies its members in id order. The type is carried
// over neither for the album nor for its members, whereas move_to gives members the type of their
// target.
utils::Result<void> VirtualDirectory::duplicate(const Connection& connection, std::int32_t id,
                                                std::optional<std::string> name) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    auto source = entity_dirs::find_by_id(*lease, id);
    if (!source) return std::move(source).error().context(fmt::format("read album {}", id));
    if (!*source) return utils::Error("Folder not found");
    // Refers into `source`, which therefore has to stay alive until the new row is filled.
    const entity_dirs::Model& from = **source;

    std::string copy_name = name.value_or(from.name);
    if (!name) {
        // Only a name taken over from the source gets a suffix; one passed by the caller is used
        // as given. With one untyped album called "Trip" the count is 1 and the copy becomes
        // "Trip_2". For a typed source whose name no untyped album has, the count is 0 and the
        // name stays.
        auto same = lease->query_value(
            "SELECT COUNT(*) FROM virtual_directories WHERE name = ? AND type IS NULL",
            {from.name});
        if (!same) return std::move(same).error().context("count albums of the same name");
        const auto count = *same ? (*same)->integer().value_or(0) : 0;
        if (count > 0) copy_name = fmt::format("{}_{}", from.name, count + 1);
    }
    // Catches a blank name from the caller as well as a blank source name that got no suffix, and
    // falls back to "new folder" followed by the day.
    if (is_blank(copy_name)) copy_name = "新建文件夹 " + utils::date(0, "[year]-[month]-[day]");

    entity_dirs::ActiveModel row;
    row.name = copy_name;
    row.description = from.description;
    // The copy is placed at the top level wherever the source sits, so no parent check is needed.
    row.parent_id = 0;
    row.images = from.images;
    // Links the copy back to its source. VirtualFile::find_by_relational_id searches for albums by
    // this pair of table name and id.
    row.relational_table = std::optional<std::string>("virtual_directories");
    row.relational_id = std::optional<std::int32_t>(id);
    row.cover = from.cover;
    row.features = from.features;
    row.matcher = from.matcher;
    row.extra = from.extra;
    // A copy is not shared until its owner shares it: un-sharing the original must close every
    // link to its pictures.
    row.password = std::optional<std::string>();
    row.share = std::optional<std::string>();
    // The times come from the source too, so a copy of a soft-deleted album is itself
    // soft-deleted.
    row.created_at = from.created_at;
    row.updated_at = from.updated_at;
    row.deleted_at = from.deleted_at;

    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        // The album has to be created first, because the member rows need its new id as their
        // parent_id.
        auto copy_id = create(row, tx);
        if (!copy_id) return std::move(copy_id).error();
        auto copied = tx.execute(
            fmt::format("INSERT INTO virtual_files (parent_id, {0}) SELECT ?, {0} "
                        "FROM virtual_files WHERE parent_id = ? ORDER BY id",
                        COPIED_MEMBER_COLUMNS),
            {*copy_id, id});
        if (!copied) return std::move(copied).error();
        // `files` was not set on the row above; this recount works it out from the copied members.
        return update_files(tx, *copy_id);
    });
    if (!done) return std::move(done).error().context(fmt::format("duplicate album {}", id));
    return utils::ok();
}

// Returns the id of the album with the trimmed name and creates it if there is none. The same
// trimmed text is used for the lookup and for the new row, so " cats " and "cats" lead to one
// album. A match of another type is returned as well.
utils::Result<std::int32_t> VirtualDirectory::upsert_zore_folder(const Connection& connection,
                                                                 const std::string& path) {
    const auto name = trim(path);
    if (name.empty()) return utils::Error("文件夹名称不能为空");
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    auto found = album_named(*lease, name);
    if (!found) return std::move(found).error().context("look up the folder album");
    if (*found) return **found;
    auto id = create(scope_row(std::string(name), "zeroshot_folder"), *lease);
    if (!id) return std::move(id).error().context("create the folder album");
    return id;
}

// Turns example images into label albums. It reads the images, creates a parent album if the scope
// needs one, drops examples that are labels already and inserts the rest in one go. The returned
// number is the id of an existing folder, 0 if there was nothing to write, or else the value from
// insert_many.
utils::Result<std::int32_t> VirtualDirectory::upsert_by_images_folder(
    const Connection& connection, std::uint8_t kind, const std::vector<std::int32_t>& ids,
    bool is_semantic, const std::optional<std::string>& folder) {
    if (ids.empty()) return utils::Error("图片ID不能为空");
    if (folder) {
        const auto name = trim(*folder);
        if (name.empty()) return utils::Error("文件夹名称不能为空");
        auto lease = connection.acquire();
        if (!lease) return std::move(lease).error();
        auto found = album_named(*lease, name);
        if (!found) return std::move(found).error().context("look up the label folder");
        // A folder that exists already ends the call here: the ids are not read and no label is
        // added to it.
        if (*found) return **found;
    }

    // The remainder picks the scope: kind 4 gives 1 and kind 5 gives 2, both with a parent album,
    // while kind 3 gives 0, where labels sit at the top level.
    const int scope = kind % 3;
    std::string type;
    if (scope == 1) {
        type = is_semantic ? "semantic_folder" : "img_group_folder";
    } else if (scope == 2) {
        type = is_semantic ? "semantic_album" : "img_group_album";
    } else {
        type = is_semantic ? "semantic" : "img_group";
    }
    // Both queries return five columns in the same order, so one loop reads either; the fifth is
    // the embedding vector or the image features. The inner SELECT goes from ids to content hashes
    // and the outer one back to the image rows sharing them. The inner join drops images without
    // an embedding. The last parenthesis stays open until the id list is appended.
    const std::string examples_sql =
        is_semantic
            ? "SELECT images.id, images.name, images.path, images.file_hash, embeddings.vector "
              "FROM images INNER JOIN embeddings ON embeddings.file_hash = images.file_hash "
              "WHERE images.features IS NOT NULL AND images.file_hash IN "
              "(SELECT file_hash FROM images WHERE id IN "
            : "SELECT images.id, images.name, images.path, images.file_hash, images.features "
              "FROM images WHERE images.features IS NOT NULL AND images.file_hash IN "
              "(SELECT file_hash FROM images WHERE id IN ";

    auto written = connection.transaction([&](Session& tx) -> utils::Result<std::int32_t> {
        // Every library row of an example's picture is an example of its own, once.
        std::vector<LabelItem> items;
        // Lives outside the chunk callback on purpose. If ids 5 and 9 have the same content but
        // fall into different chunks, each chunk returns both rows, and the second pair must be
        // ignored.
        std::unordered_set<std::int64_t> seen;
        auto read = id_lists::for_each_chunk(
            id_lists::distinct(ids),
            [&](const std::string& in_list, const Params& params) -> utils::Result<void> {
                auto rows = tx.query(examples_sql + in_list + ")", params);
                if (!rows) return std::move(rows).error();
                for (const auto& row : *rows) {
                    if (!seen.insert(row.at(0).integer().value_or(0)).second) continue;
                    LabelItem item;
                    if (const auto* text = row.at(1).text()) item.name = *text;
                    if (const auto* text = row.at(2).text()) item.cover = *text;
                    // The content hash becomes the matcher, which is the value compared when
                    // existing labels are looked up below.
                    if (const auto* text = row.at(3).text()) item.matcher = *text;
                    if (const auto* text = row.at(4).text()) item.features = entity::Json{*text};
                    items.push_back(std::move(item));
                }
                return utils::ok();
            });
        if (!read) return std::move(read).error().context("read the example images");
        // Reached when none of the ids led to a usable row, for example because the images have no
        // features yet.
        if (items.empty()) return utils::Error("图片不存在");

        std::int32_t parent = 0;
        if (scope != 0) {
            auto id = create(scope_row(folder.value_or(std::string()), type), tx);
            if (!id) return std::move(id).error();
            parent = *id;
        }
        std::vector<std::string> used;
        // A parent created just above cannot hold labels yet, so the lookup is needed only for
        // top-level labels and `used` stays empty otherwise.
        if (parent == 0) {
            for (std::size_t start = 0; start < items.size(); start += id_lists::CHUNK) {
                const std::size_t end = std::min(items.size(), start + id_lists::CHUNK);
                Params params;
                for (std::size_t i = start; i < end; ++i) params.emplace_back(items[i].matcher);
                // Bound last, because the placeholder for the type follows the list of matchers in
                // the statement.
                params.emplace_back(type);
                auto rows = tx.query(
                    "SELECT matcher FROM virtual_directories WHERE matcher IN " +
                        id_lists::placeholders(end - start) + " AND type = ?",
                    params);
                if (!rows) return std::move(rows).error().context("read the existing labels");
                for (const auto& row : *rows) {
                    if (const auto* text = row.at(0).text()) used.push_back(*text);
                }
            }
        }
        auto rows = label_album_rows(items, used, parent, type);
        // Every example is a label already: nothing to write.
        if (rows.empty()) return 0;
        return entity_dirs::insert_many(tx, rows);
    });
    if (!written) return std::move(written).error();
    return written;
}

}  // namespace tesvani::database::items::virtual_directories
