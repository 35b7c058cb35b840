#pragma once

#include "database/entity/virtual_directories.h"
#include "database/items/virtual_directories/query.h"
#include "database/query/pagination.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Albums: the record, row builders, member counts, clean-up and the checks of the album tree.
namespace tesvani::database::items::virtual_directories {

//! The application record of one album; the JSON keys are the field names. `password` is the
//! owner's: it belongs in the owner's own replies, never in a public sharing reply.
struct VirtualDirectory {
    std::string name;
    std::optional<std::string> description;
    std::int32_t parent_id = 0;
    std::optional<std::int32_t> files;
    std::optional<std::int32_t> images;
    std::optional<std::string> type;
    std::optional<std::string> relational_table;
    std::optional<std::int32_t> relational_id;
    std::optional<std::string> cover;
    std::optional<std::string> matcher;
    std::optional<entity::Json> features;
    std::optional<entity::Json> extra;
    std::optional<bool> auto_;
    std::optional<std::string> password;
    std::optional<std::string> share;

    //! Reads a JSON request body; `name` and `parent_id` are required, null means absent.
    static utils::Result<VirtualDirectory> from_json(const nlohmann::json& body);

    //! The mutable row: `name`, `parent_id` and every present field; a blank `share` is
    //! written as NULL (the album stops being shared). Never `id` or timestamps.
    entity::virtual_directories::ActiveModel to_model() const;

    //! Inserts one row through the session (a lease or a transaction); the new id.
    static utils::Result<std::int32_t> create(const entity::virtual_directories::ActiveModel& row,
                                              Session& session);

    //! Recounts an album's `files` (the photos its page lists: the image rows out of the trash
    //! at its members' paths, or holding its members' content for the kinds listed by
    //! content) and `images` (distinct hashes among them), and gives it a cover when it has
    //! none or its cover is no photo of the album; an album that lists none gets `files` 0 and
    //! no cover. Failures are logged and returned.
    static utils::Result<void> update_files(Session& session, std::int32_t id);
    static utils::Result<void> update_files(const Connection& connection, std::int32_t id);
    //! As above, in a transaction of its own, the members of a large album looked up in shares
    //! on free connections of `readers` side by side.
    static utils::Result<void> update_files(const Connection& connection, const Connection& readers,
                                            std::int32_t id);
    //! `update_files` for every album with a member at the image's path or with its content:
    //! after the image went into the trash or came back from it.
    static utils::Result<void> update_files_of_image(Session& session, std::int32_t image_id);
    //! `update_files` for every album with members whose counts or cover went stale, in two
    //! statements: after photos came back, went, or changed their paths.
    static utils::Result<void> update_stale_files(Session& session);
    static utils::Result<void> update_stale_files(const Connection& connection);

    //! Whether the pages of albums of `type` list every photo holding a member's content (the
    //! similar-image groups and the smart-album labels) rather than the photos at the members'
    //! paths (the user's albums, places and the others).
    static bool listed_by_content(const std::optional<std::string>& type);

    //! Hard-deletes the automatic albums that no member row names.
    static utils::Result<void> auto_clean(Session& session);
    static utils::Result<void> auto_clean(const Connection& connection);

    //! The album and every album below it, each once, also when stored parents form a cycle.
    //! Empty for an unknown id.
    static utils::Result<std::vector<std::int32_t>> sub_tree(Session& session, std::int32_t id);

    //! Refuses to make `parent_id` the parent of album `id` when it is the album itself or
    //! one of its descendants (the tree would become a cycle). 0 (top level) is always fine.
    static utils::Result<void> check_parent(Session& session, std::int32_t id,
                                            std::int32_t parent_id);

    // Lookups (virtual_directories/find.cpp).

    //! One page of albums matching the filter, every column but `features` (read as null).
    static utils::Result<std::vector<entity::virtual_directories::Model>> find_ext(
        const query::Query& filter, const database::query::pagination::Pagination& page,
        Session& session);
    //! The same page handed to `out` as it is read.
    static utils::Result<void> find_ext(const query::Query& filter,
                                        const database::query::pagination::Pagination& page,
                                        Session& session, RowSink& out);
    //! The number of albums matching the filter.
    static utils::Result<std::int64_t> count(const query::Query& filter, Session& session);
    //! The images whose path is LIKE the matcher's pattern ("*" becomes "%", else "%m%"): their
    //! number and the first one's path; none when no image matches or the matcher is empty.
    static utils::Result<std::optional<std::pair<std::int32_t, std::string>>> match_images(
        Session& session, const std::string& matcher);
    //! Whether any album, soft-deleted or not, has a type.
    static utils::Result<bool> is_image_indexed(Session& session);

    // Creation (virtual_directories/create.cpp).

    //! Inserts the rows in one transaction, one statement when they fit; the last row's id.
    static utils::Result<std::int32_t> create_many(
        const std::vector<entity::virtual_directories::ActiveModel>& rows,
        const Connection& connection);
    //! A new top-level album named `name` (trimmed) holding one member per distinct content of
    //! the images of `ids`; 0 and nothing written when no image matches. One transaction.
    static utils::Result<std::int32_t> create_with_id(const Connection& connection,
                                                      const std::string& name,
                                                      const std::vector<std::int32_t>& ids);

    // Removal (virtual_directories/remove.cpp); each runs in one transaction.

    //! Removes the album, every album below it and all their members.
    static utils::Result<void> delete_(const Connection& connection, std::int32_t id);
    //! `delete_` for every soft-deleted album.
    static utils::Result<void> delete_all(const Connection& connection);
    //! Removes the albums of the type and their own members; albums below them stay.
    static utils::Result<void> remove_by_type(const Connection& connection,
                                              const std::string& type);
    //! Clears the album's `cover` and `files` and moves its members to album 0.
    static utils::Result<void> clean(const Connection& connection, std::int32_t id);
    //! Deletes the album's members that carry the content of image `image_id`; no recount.
    static utils::Result<void> remove_image(const Connection& connection, std::int32_t dir_id,
                                            std::int32_t image_id);

    // Changes (virtual_directories/update.cpp).

    //! Writes the record's columns and `updated_at` to album `id`, after `check_parent`.
    //! Fails with "None of the records are updated" for an unknown id.
    static utils::Result<void> update(const Connection& connection, std::int32_t id,
                                      const VirtualDirectory& album);
    //! Soft-deletes album `id` (deleted_at = CURRENT_TIMESTAMP); unknown ids change nothing.
    static utils::Result<void> disable(const Connection& connection, std::int32_t id);
    //! Clears `deleted_at` of album `id`; unknown ids change nothing.
    static utils::Result<void> restore(const Connection& connection, std::int32_t id);
    //! Copies the members of `src_id` into `dst_id` (which must exist) and recounts it; unless
    //! `copy`, then removes the source album row. Moving an album into itself changes nothing.
    static utils::Result<void> move_to(const Connection& connection, std::int32_t src_id,
                                       std::int32_t dst_id, bool copy);
    //! A new top-level copy of album `id` with all its members, never shared.
    static utils::Result<void> duplicate(const Connection& connection, std::int32_t id,
                                         std::optional<std::string> name);
    //! The id of the album named by the trimmed path, created as a "zeroshot_folder" album when
    //! none bears that name.
    static utils::Result<std::int32_t> upsert_zore_folder(const Connection& connection,
                                                          const std::string& path);
    //! Label albums for example images (see the route); the id of the album found by `folder`
    //! or of the last label written, 0 when every label exists already.
    static utils::Result<std::int32_t> upsert_by_images_folder(
        const Connection& connection, std::uint8_t kind, const std::vector<std::int32_t>& ids,
        bool is_semantic, const std::optional<std::string>& folder);
};

//! Mutable rows for several new albums: one per name that is not blank after trimming, named
//! by the trimmed name, otherwise copies of `base`, with `created_at` now.
std::vector<entity::virtual_directories::ActiveModel> batch_album_rows(
    const VirtualDirectory& base, const std::vector<std::string>& names);

//! One image item offered as a label album.
struct LabelItem {
    std::string name;
    std::string cover;
    std::string matcher;
    std::optional<entity::Json> features;
};

//! Mutable rows of label albums for the items whose matcher is not in `used_matchers`; top
//! level albums (parent 0) carry `type`, albums inside a parent carry none.
std::vector<entity::virtual_directories::ActiveModel> label_album_rows(
    const std::vector<LabelItem>& items, const std::vector<std::string>& used_matchers,
    std::int32_t parent_id, const std::string& type);

}  // namespace tesvani::database::items::virtual_directories
