#pragma once

#include "database/entity/folders.h"
#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "database/query/pagination.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Library folders: the record, the list filter, paged lookup and the removal of folders with
// everything derived from their images.
namespace tesvani::database::items::folders {

struct Query;

//! Called with each removed folder's path after the removal committed (to stop watching it).
using Unwatch = std::function<void(const std::string& path)>;

//! The application record of one library folder; the JSON keys are the field names.
struct Folder {
    std::string name;
    std::optional<std::string> type;
    std::string path;
    std::optional<std::int32_t> images;

    //! Reads a JSON request body; `name` and `path` are required, null means absent.
    static utils::Result<Folder> from_json(const nlohmann::json& body);

    //! The mutable row: `name` and `path`, `type` and `images` only when present.
    entity::folders::ActiveModel to_model() const;

    //! One page of `folders` rows matching `condition`, ordered by the pagination.
    static utils::Result<std::vector<entity::folders::Model>> find(
        Session& session, const query::Condition& condition,
        const query::pagination::Pagination& pagination);
    //! The same page handed to `out` as it is read.
    static utils::Result<void> find(Session& session, const query::Condition& condition,
                                    const query::pagination::Pagination& pagination, RowSink& out);

    //! Removes the folder rows, the image rows under their paths and, for the content hashes
    //! in `file_hashes` that no remaining image row carries, their embeddings, faces and members
    //! of automatic albums; then the automatic albums and unnamed automatic persons left empty.
    //! The user's own albums keep their members (recounted) and persons their names. One
    //! transaction; `unwatch` hears of each folder after the commit.
    static utils::Result<void> chain_remove(std::vector<std::string> file_hashes,
                                            const std::vector<entity::folders::Model>& folders,
                                            const Connection& connection,
                                            const Unwatch& unwatch = {});

    //! The paths of every live library folder, in id order.
    static utils::Result<std::vector<std::string>> live_paths(Session& session);

    //! Whether the normal absolute `path` is a stored folder (live or soft-deleted) or lies below
    //! one, compared on the stored paths' normal spellings.
    static utils::Result<bool> holds(Session& session, const std::string& path);

    //! When no folder row (live or soft-deleted) is left, removes the derived rows that no image
    //! reaches; albums, persons, tasks, settings and id counters stay.
    static utils::Result<void> try_reset_database(const Connection& connection);

    //! Adds `folder` (its path stored as given) when the path is a readable directory that
    //! neither lies inside nor contains another stored folder (compared on canonical paths).
    //! The new id, or 0 when a row already holds exactly this path text (left as it is).
    static utils::Result<std::int32_t> insert(const Connection& connection, const Folder& folder);

    //! Removes folder `id` (live or soft-deleted) with everything indexed under it, then clears
    //! what no image reaches when no folder is left; "Folder not found" for an unknown id.
    static utils::Result<void> remove_ext(const Connection& connection, std::int32_t id,
                                          const Unwatch& unwatch = {});
    //! Removes every folder that `filter` matches, each with everything indexed under it, as
    //! `remove_ext` does.
    static utils::Result<void> remove_by_ext(const Connection& connection, const Query& filter,
                                             const Unwatch& unwatch = {});

    //! Renames the directory `file` within its parent to the cleaned `target_name` and rewrites
    //! the stored paths under it (folder row, images, album members) in one transaction; the
    //! disk rename happens just before the commit and is undone when the commit fails. Returns
    //! the new path.
    static utils::Result<std::string> rename_dir(const Connection& connection, const std::string& file,
                                                 const std::string& target_name);

    //! Takes the directory `path` out of the library: its folder row, the image rows below it
    //! and what `chain_remove` takes with them; with `with_local` also the directory when it
    //! holds no file. Then as `try_reset_database`.
    static utils::Result<void> remove_dir(const Connection& connection, const std::string& path,
                                          bool with_local);
};

//! The name a folder is renamed to: separators become "-", characters no file system of the
//! users' takes become "_", trailing dots and blanks go; "_" when nothing is left. A drive
//! name such as "C:" stays as it is.
std::string clean_folder_name(std::string_view name);

//! The folder list filter, read from the URL query string.
struct Query : query::ToCondition {
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::optional<bool> deleted;
    std::optional<std::string> search;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad value is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; without `type` only folders without one.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::folders
