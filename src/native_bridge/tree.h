#pragma once

#include "native_bridge/dir_node.h"

#include <string>
#include <string_view>
#include <vector>

// Assembly of folder trees from lists of folder paths.
namespace tesvani::native_bridge::tree {

//! Backslashes to "/", empty pieces dropped; an absolute path stays absolute, "/" stays "/".
std::string normalize_path(std::string_view path);

//! The root node for `root` with the folders of `paths` below it; entries outside the root are
//! skipped. Ids start at the number of entries (the root) and grow in order of creation.
DirNode build_tree_from_paths(std::vector<std::string> paths, std::string_view root);

}  // namespace tesvani::native_bridge::tree
