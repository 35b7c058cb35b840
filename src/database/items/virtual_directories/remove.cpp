/*
 * Deletes albums and their member rows, leaving the image rows themselves in place. Removing one
 * album or the soft-deleted ones goes through remove_tree, which asks sub_tree for the ids and
 * passes them to remove_albums. Removal by type collects its ids with its own query and skips that
 * walk. These paths and clean each run in a transaction, so that album rows and member rows change
 * together, while remove_image needs just one statement. Errors travel up as results, and the
 * public methods add which operation failed.
 */
#include "database/items/virtual_directories.h"

#include "database/connection.h"
#include "database/items/id_lists.h"

#include <fmt/core.h>

// Album removal: whole sub-trees, the soft-deleted albums, albums of one type, emptying an
// album and taking one image out of it.
namespace tesvani::database::items::virtual_directories {

namespace {

// Deletes the albums of the list and their members, the list bound in chunks.
utils::Result<void> remove_albums(Session& tx, const std::vector<std::int32_t>& ids) {
    // Both deletes reuse the chunk's placeholders and bound ids, so an album and its member rows
    // go in the same round. A long list takes several rounds, and it is the caller's transaction
    // that ties them together.
    return id_lists::for_each_chunk(
        ids, [&](const std::string& in_list, const Params& params) -> utils::Result<void> {
            auto albums = tx.execute("DELETE FROM virtual_directories WHERE id IN " + in_list,
                                     params);
            if (!albums) return std::move(albums).error();
            auto members = tx.execute("DELETE FROM virtual_files WHERE parent_id IN " + in_list,
                                      params);
            if (!members) return std::move(members).error();
            return utils::ok();
        });
}

// Reads the ids through the caller's session, so the walk and the deletes work on the same state.
utils::Result<void> remove_tree(Session& tx, std::int32_t id) {
    auto ids = VirtualDirectory::sub_tree(tx, id);
    if (!ids) return std::move(ids).error();
    return remove_albums(tx, *ids);
}

}  // namespace

utils::Result<void> VirtualDirectory::delete_(const Connection& connection, std::int32_t id) {
    auto done = connection.transaction([&](Session& tx) { return remove_tree(tx, id); });
    if (!done) return std::move(done).error().context(fmt::format("remove album {}", id));
    return utils::ok();
}

utils::Result<void> VirtualDirectory::delete_all(const Connection& connection) {
    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        // The mark in deleted_at picks only the starting albums; what goes with each of them is
        // decided by sub_tree.
        auto rows = tx.query("SELECT id FROM virtual_directories WHERE deleted_at IS NOT NULL");
        if (!rows) return std::move(rows).error();
        for (const auto& row : *rows) {
            // An album inside a sub-tree removed earlier is gone already; its walk finds nothing.
            if (auto done = remove_tree(tx, static_cast<std::int32_t>(row.at(0).integer().value_or(0)));
                !done) {
                // This inner `done` hides the outer one. Returning it ends the loop at the first
                // failure, with the remaining albums not visited.
                return done;
            }
        }
        return utils::ok();
    });
    if (!done) return std::move(done).error().context("remove the soft-deleted albums");
    return utils::ok();
}

utils::Result<void> VirtualDirectory::remove_by_type(const Connection& connection,
                                                     const std::string& type) {
    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        // An SQL comparison with NULL is not true, so albums without a type cannot be matched
        // here.
        auto rows = tx.query("SELECT id FROM virtual_directories WHERE type = ?", {type});
        if (!rows) return std::move(rows).error();
        std::vector<std::int32_t> ids;
        ids.reserve(rows->size());
        for (const auto& row : *rows) {
            // A row without an integer id is skipped and not turned into 0, because clean files
            // members under parent_id 0 and remove_albums would delete them.
            if (auto id = row.at(0).integer()) ids.push_back(static_cast<std::int32_t>(*id));
        }
        return remove_albums(tx, ids);
    });
    if (!done) return std::move(done).error().context("remove the albums of a type");
    return utils::ok();
}

// Keeps the album row and the member rows. The members are moved to parent_id 0, and the album
// loses its cover and its count.
utils::Result<void> VirtualDirectory::clean(const Connection& connection, std::int32_t id) {
    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        auto album = tx.execute(
            "UPDATE virtual_directories SET cover = NULL, files = NULL WHERE id = ?", {id});
        if (!album) return std::move(album).error();
        auto members = tx.execute("UPDATE virtual_files SET parent_id = 0 WHERE parent_id = ?", {id});
        if (!members) return std::move(members).error();
        return utils::ok();
    });
    if (!done) return std::move(done).error().context(fmt::format("empty album {}", id));
    return utils::ok();
}

utils::Result<void> VirtualDirectory::remove_image(const Connection& connection,
                                                   std::int32_t dir_id, std::int32_t image_id) {
    // Members carry no image id, so the id is first turned into a content hash. Two members of the
    // album with the same content under different paths therefore both leave it. An id that no
    // image has matches nothing and still counts as success.
    auto deleted = connection.execute(
        "DELETE FROM virtual_files WHERE parent_id = ? AND file_hash IN "
        "(SELECT file_hash FROM images WHERE id = ?)",
        {dir_id, image_id});
    if (!deleted) {
        return std::move(deleted).error().context(
            fmt::format("take image {} out of album {}", image_id, dir_id));
    }
    return utils::ok();
}

}  // namespace tesvani::database::items::virtual_directories
