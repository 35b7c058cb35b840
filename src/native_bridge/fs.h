#pragma once

#include "config/config.h"
#include "native_bridge/dir_node.h"
#include "utils/error.h"

#include <cstddef>
#include <string>
#include <vector>

// Reading the folder trees below library folders.
namespace tesvani::native_bridge::fs {

//! Whether the first matching rule drops `path`: None by substring, Glob over the whole text,
//! Regex found anywhere (a pattern that does not compile is skipped).
bool is_ignored(const std::string& path, const std::vector<config::IgnoreConfig>& rules);

//! One tree per root, in order: the folders below each root (links below the root not
//! followed), less those that the scan ignore rules of `config` drop when `filter` is set.
//! Blocks on the walk; never fails.
std::vector<DirNode> read_dir_trees(const std::vector<std::string>& roots, bool filter,
                                    const config::Config& config);

//! Regular files anywhere below `roots` (links neither followed nor counted, unreadable entries
//! skipped), the roots walked in parallel. Blocks.
std::size_t count_regular_files(const std::vector<std::string>& roots);

//! Reads the trees of the library folders (the first 8000 without a type, newest first) into
//! the key/value table under the key the directory-tree route looks up for them with the filter
//! on (so that its first request is served from it), deletes every other "tree:" entry and logs how
//! many files and images the folders hold. Blocks on the walks.
utils::Result<void> pre_read_dir_trees();

}  // namespace tesvani::native_bridge::fs
