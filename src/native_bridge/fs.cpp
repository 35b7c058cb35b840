#include "native_bridge/fs.h"

#include "native_bridge/tree.h"
#include "utils/text.h"

#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include <fnmatch.h>

namespace tesvani::native_bridge::fs {
namespace stdfs = std::filesystem;
namespace {

constexpr std::size_t MAX_DEPTH = 8192;

std::vector<std::string> walk_folders(const std::string& root) {
    std::vector<std::string> kept;
    std::error_code ec;
    // The root itself is followed when it is a link; nothing below it is.
    if (!stdfs::is_directory(root, ec)) return kept;
    kept.push_back(utils::text::lossy_utf8(stdfs::path(root).generic_string()));

    std::vector<stdfs::directory_iterator> stack;
    stdfs::directory_iterator first(root, ec);
    if (ec) return kept;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
        auto& it = stack.back();
        if (it == stdfs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const stdfs::path entry = it->path();
        const auto status = it->symlink_status(ec);
        it.increment(ec);
        if (ec) it = stdfs::directory_iterator();
        if (!stdfs::is_directory(status)) continue;
        kept.push_back(utils::text::lossy_utf8(entry.generic_string()));
        if (stack.size() >= MAX_DEPTH) continue;
        stdfs::directory_iterator sub(entry, ec);
        if (!ec) stack.push_back(std::move(sub));
    }
    return kept;
}

}  // namespace

bool is_ignored(const std::string& path, const std::vector<config::IgnoreConfig>& rules) {
    for (const auto& rule : rules) {
        if (rule.content.empty()) continue;
        switch (rule.kind) {
            case config::IgnoreKind::None:
                if (path.find(rule.content) != std::string::npos) return true;
                break;
            case config::IgnoreKind::Glob:
                if (::fnmatch(rule.content.c_str(), path.c_str(), 0) == 0) return true;
                break;
            case config::IgnoreKind::Regex: {
                RE2::Options options;
                options.set_log_errors(false);
                const RE2 re(rule.content, options);
                if (re.ok() && RE2::PartialMatch(path, re)) return true;
                break;
            }
        }
    }
    return false;
}

std::vector<DirNode> read_dir_trees(const std::vector<std::string>& roots, bool filter,
                                    const config::Config& config) {
    std::vector<config::IgnoreConfig> rules;
    if (filter && config.scan_option && config.scan_option->ignore) rules = *config.scan_option->ignore;
    std::vector<DirNode> trees;
    for (const auto& root : roots) {
        std::vector<std::string> kept;
        for (auto& path : walk_folders(root)) {
            if (!is_ignored(path, rules)) kept.push_back(std::move(path));
        }
        trees.push_back(tree::build_tree_from_paths(
            std::move(kept), utils::text::lossy_utf8(stdfs::path(root).generic_string())));
    }
    return trees;
}

}  // namespace tesvani::native_bridge::fs
