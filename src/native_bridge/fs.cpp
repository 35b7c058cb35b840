#include "native_bridge/fs.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/folders.h"
#include "database/items/kv.h"
#include "native_bridge/tree.h"
#include "server/route/utils/tree.h"
#include "utils/dir/walker.h"
#include "utils/log.h"
#include "utils/parallel.h"
#include "utils/text.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include <fnmatch.h>

namespace tesvani::native_bridge::fs {
namespace stdfs = std::filesystem;
namespace {

constexpr std::size_t MAX_DEPTH = 8192;
constexpr std::string_view LOG_TARGET = "tesvani_lib::native_bridge::fs";
constexpr std::int64_t MAX_FOLDERS = 8000;

std::size_t regular_files_below(const std::string& root) {
    std::size_t count = 0;
    std::error_code ec;
    // Entries carry their type from the directory read: no stat per file.
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!it->is_symlink(ec) && it->is_regular_file(ec)) ++count;
    }
    return count;
}

// The extensions of the configured scan pattern "*.{a,b,...}".
std::vector<std::string> scan_extensions(const config::Config& config) {
    std::string pattern = config.exts();
    if (pattern.starts_with("*.{") && pattern.ends_with('}')) pattern = pattern.substr(3, pattern.size() - 4);
    return utils::dir::walker::prepare_extensions({pattern});
}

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

namespace tesvani::native_bridge::fs {

std::size_t count_regular_files(const std::vector<std::string>& roots) {
    std::atomic<std::size_t> total{0};
    utils::parallel::for_each_chunk(roots.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) total += regular_files_below(roots[i]);
    });
    return total.load();
}

utils::Result<void> pre_read_dir_trees() {
    auto read_only = database::readonly();
    if (!read_only) return std::move(read_only).error();
    database::query::pagination::Pagination page;
    page.page = 0;
    page.limit = MAX_FOLDERS;
    page.order_by = "created_at";
    std::vector<std::string> roots;
    {
        auto session = read_only->acquire();
        if (!session) return std::move(session).error();
        auto folders = database::items::folders::Folder::find(
            *session, database::items::folders::Query{}.to_condition(), page);
        if (!folders) return std::move(folders).error();
        for (auto& folder : *folders) roots.push_back(std::move(folder.path));
    }
    const std::string key = server::route::utils::tree_cache_key(roots, true);
    const config::Config config = config::cfg();
    nlohmann::json trees = read_dir_trees(roots, true, config);
    if (auto stored = database::items::kv::set(key, trees); !stored) return stored;

    auto read_write = database::writeable();
    if (!read_write) return std::move(read_write).error();
    // Only entries of this cache: a key that merely looks alike in another case stays.
    auto cleared = read_write->execute("DELETE FROM kv WHERE substr(key, 1, 5) = 'tree:' AND key <> ?", {key});
    if (!cleared) return std::move(cleared).error().context("delete older folder trees");

    const std::size_t files = count_regular_files(roots);
    const std::size_t images = utils::dir::walker::count_files_in_dirs(roots, scan_extensions(config));
    utils::log::info(LOG_TARGET, "文件统计, 文件数量: {}, 图片数量: {}", files, images);
    return utils::ok();
}

}  // namespace tesvani::native_bridge::fs
