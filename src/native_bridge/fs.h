#pragma once

#include "native_bridge/dir_node.h"

#include <string>
#include <vector>

// Reading the folder trees below library folders.
namespace tesvani::native_bridge::fs {

//! How an ignore rule's `content` is matched against a folder's slash-form path text.
enum class IgnoreKind { None, Glob, Regex };

//! One scan ignore rule; an empty `content` never matches.
struct IgnoreRule {
    std::string content;
    IgnoreKind kind = IgnoreKind::None;
};

//! Whether the first matching rule drops `path`: None by substring, Glob over the whole text,
//! Regex found anywhere (a pattern that does not compile is skipped).
bool is_ignored(const std::string& path, const std::vector<IgnoreRule>& rules);

//! One tree per root, in order: the folders below each root (links below the root not
//! followed), less those the rules drop. Blocks on the walk; never fails.
std::vector<DirNode> read_dir_trees(const std::vector<std::string>& roots,
                                    const std::vector<IgnoreRule>& rules);

}  // namespace tesvani::native_bridge::fs
