#pragma once

#include "database/entity/virtual_directories.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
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

    //! Recounts an album's `files` (matching image rows) and `images` (distinct hashes) and
    //! gives it a cover when it has none; an album without matches gets `files` 0 and no
    //! cover. Failures are logged and returned.
    static utils::Result<void> update_files(Session& session, std::int32_t id);
    static utils::Result<void> update_files(const Connection& connection, std::int32_t id);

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
