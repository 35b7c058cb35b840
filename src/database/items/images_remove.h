#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Removal of images: for good, soft, and of rows whose file is gone.
namespace tesvani::database::items::images {

//! What one removal changed in the rows, and the file actions that may run only once those
//! changes are committed.
struct Removal {
    //! `parent_id` of every album member of the removed content, one entry per member row.
    std::vector<std::int32_t> album_ids;
    //! Face crop files whose rows were deleted.
    std::vector<std::string> face_crops;
    //! The photo to move to the desktop trash, when asked for.
    std::optional<std::string> photo_to_trash;
};

//! Removes one image row (and, when it was the last row of its content, its album members,
//! faces and the person links of those faces) inside the caller's transaction. Touches no file:
//! the caller runs `apply_removal_files` after its commit. An unknown id changes nothing.
utils::Result<Removal> delete_one(Session& tx, std::int32_t id, bool trash);

//! Removes the face crops and trashes the photo of committed removals. Missing files are
//! skipped; a failed face crop removal is logged; a failed trash move is logged and returned.
utils::Result<void> apply_removal_files(const std::vector<Removal>& removals);

//! Removes one image in a transaction of its own, then runs its file actions.
utils::Result<void> delete_committed(const Connection& conn, std::int32_t id, bool trash);

//! Removes the images of the list in one transaction; after the commit runs the file actions,
//! recounts the albums that held them and drops empty automatic albums. Fails on an empty list.
utils::Result<void> delete_ids(const Connection& conn, const std::vector<std::int32_t>& ids,
                               bool trash);

//! Removes every soft-deleted image in one transaction, then runs the file actions.
utils::Result<void> delete_all_marked(const Connection& conn, bool trash);

//! Soft-deletes one live image and its live faces inside the caller's transaction, keeping the
//! counts and covers of their persons; an unknown or already soft-deleted image is skipped.
utils::Result<void> disable_ext(Session& tx, std::int32_t id);

//! Soft-deletes the images of the list in one transaction.
utils::Result<void> disable_ids(const Connection& conn, const std::vector<std::int32_t>& ids);

//! Deletes the rows whose file is really gone while its library folder is reachable; a row
//! whose file cannot be checked (unmounted disk, no permission) is kept and logged.
//! Blocks on one file-system query per row.
utils::Result<void> delete_missing(const Connection& conn);

}  // namespace tesvani::database::items::images
