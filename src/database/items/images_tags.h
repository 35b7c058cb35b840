#pragma once

#include "utils/error.h"

#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// Removing AI tags and rebuilding the list of known tags.
namespace tesvani::database::items::images {

//! Whether `path` lies in `folder`: the folder itself or below it ("/photos" never takes
//! "/photos2"). The SQL form binds the folder and its prefix.
std::string folder_test_sql();
//! The bound values of `folder_test_sql` for one folder.
std::vector<std::string> folder_test_params(const std::string& folder);

//! Clears `tags` of the images in the folders (every image when none are given, soft-deleted
//! ones included) and stores the sorted distinct ";"-pieces of the tags left in the `kv` row
//! "tags" when that row exists; one transaction.
utils::Result<void> remove_tags(const Connection& conn,
                                const std::optional<std::vector<std::string>>& folders);

}  // namespace tesvani::database::items::images
