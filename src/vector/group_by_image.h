#pragma once

#include "vector/grouping.h"

// Smart-album grouping by image features (kinds "img_group", "img_group_album", "img_group_folder").
namespace tesvani::vector::group_by_image {

//! Whether a run of this family is under way.
bool is_running();
//! Sets the running flag.
void runing(bool value);
//! Starts a run on a thread of its own unless one is under way. Returns at once.
void run(const grouping::ZeroShotConfig& config);
//! One whole run on the process's pool. Blocks.
utils::Result<void> execute(const grouping::ZeroShotConfig& config);

}  // namespace tesvani::vector::group_by_image
