#pragma once

#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What an image removal leaves to do once its transaction has committed.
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

//! Removes the face crops and trashes the photo of committed removals. Missing files are
//! skipped; a failed face crop removal is logged; a failed trash move is logged and returned.
utils::Result<void> apply_removal_files(const std::vector<Removal>& removals);

}  // namespace tesvani::database::items::images
