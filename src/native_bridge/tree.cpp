/*
 * Turns a flat list of folder paths into nested nodes. The root and the entries pass through the
 * same normalisation, so an entry can be cut at the root's length and the rest walked piece by
 * piece, reusing a child of the same name or appending a new one.
 */
#include "native_bridge/tree.h"

#include <algorithm>

namespace tesvani::native_bridge::tree {
namespace {

// The views point into the caller's text, which must outlive them. "/a//b/" gives "a" and "b".
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto slash = text.find('/');
        auto piece = text.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

std::string normalize_path(std::string_view path) {
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string out = slashed.starts_with('/') ? "/" : "";
    bool first = true;
    for (auto piece : pieces(slashed)) {
        if (!first) out += '/';
        out += piece;
        first = false;
    }
    return out;
}

DirNode build_tree_from_paths(std::vector<std::string> paths, std::string_view root_text) {
    const auto root_path = normalize_path(root_text);
    const auto count = static_cast<std::int32_t>(paths.size());
    DirNode root;
    root.path = root_path;
    root.name = root_path.substr(root_path.rfind('/') == std::string::npos ? 0 : root_path.rfind('/') + 1);
    root.level = 1;
    // Skipped entries count too: with three paths the root gets 3 and the first new folder 4.
    root.id = count;
    std::int32_t counter = count;

    for (auto& entry : paths) {
        const auto normalized = normalize_path(entry);
        if (!normalized.starts_with(root_path)) continue;
        // Each entry starts again at the root, as a later push_back may move the siblings an older
        // pointer led to.
        DirNode* node = &root;
        for (auto name : pieces(std::string_view(normalized).substr(root_path.size()))) {
            auto found = std::find_if(node->children.begin(), node->children.end(),
                                      [&](const DirNode& child) { return child.name == name; });
            if (found != node->children.end()) {
                node = &*found;
                continue;
            }
            DirNode child;
            child.path = node->path;
            // The root "/" already ends in a slash: its child becomes "/a", not "//a".
            if (!child.path.ends_with('/')) child.path += '/';
            child.path += name;
            child.name = std::string(name);
            child.id = ++counter;
            child.level = node->level + 1;
            node->children.push_back(std::move(child));
            node = &node->children.back();
        }
    }
    return root;
}

}  // namespace tesvani::native_bridge::tree
