#pragma once

#include "config/config.h"
#include "native_bridge/dir_node.h"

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

}  // namespace tesvani::native_bridge::fs
