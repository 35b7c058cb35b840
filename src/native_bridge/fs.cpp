/*
 * Walks library folders on disk and turns what it finds into folder trees, filtered by the
 * configured ignore rules, and into file and image counts. One walk of a root collects folders and
 * counts together, so `pre_read_dir_trees` needs a single pass for the trees it stores and the
 * totals it logs. Roots may be walked in parallel, but results stay in root order, which the code
 * relies on when it pairs each walk with its root. Entries that cannot be read are passed over,
 * while database failures are returned to the caller.
 */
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

#include <filesystem>
#include <set>
#include <system_error>

#include <fnmatch.h>
#include <sys/stat.h>

namespace tesvani::native_bridge::fs {
namespace stdfs = std::filesystem;
namespace {

constexpr std::size_t MAX_DEPTH = 8192;
constexpr std::string_view LOG_TARGET = "tesvani_lib::native_bridge::fs";
constexpr std::int64_t MAX_FOLDERS = 8000;

// The extensions of the configured scan pattern "*.{a,b,...}".
std::vector<std::string> scan_extensions(const config::Config& config) {
    std::string pattern = config.exts();
    // Strips the wrapper: "*.{jpg,png}" has 11 characters, so 7 are taken from index 3, giving
    // "jpg,png". A pattern of another shape is passed on whole.
    if (pattern.starts_with("*.{") && pattern.ends_with('}')) pattern = pattern.substr(3, pattern.size() - 4);
    return utils::dir::walker::prepare_extensions({pattern});
}

// What one walk of a root gives: its folders (the root followed when it is a link, no link
// below it), its regular files (links neither followed nor counted) and, when extensions are
// given, its image files (links followed, as the indexing walk counts them).
struct RootWalk {
    std::vector<std::string> folders;
    std::size_t files = 0;
    std::size_t images = 0;
};

// The entry's own type, from the listing where it gave one (no stat then).
stdfs::file_type own_type(const stdfs::directory_entry& entry) {
    std::error_code ec;
    // The link test must come first, since `is_directory` and `is_regular_file` follow links and
    // would report the target's type.
    if (entry.is_symlink(ec)) return stdfs::file_type::symlink;
    if (ec) return stdfs::file_type::none;
    if (entry.is_directory(ec)) return stdfs::file_type::directory;
    if (!ec && entry.is_regular_file(ec)) return stdfs::file_type::regular;
    return stdfs::file_type::none;
}

// Walks depth first with an explicit stack instead of recursion, so deep trees do not use up the
// thread's stack. An empty `accepted` turns image counting off. A root that cannot be examined
// gives an empty result, and one that is a single file gives no folders and at most one image,
// with `files` left at 0.
RootWalk walk_root(const std::string& root, const std::vector<std::string>& accepted) {
    RootWalk out;
    const bool images = !accepted.empty();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return out;
    if (!S_ISDIR(st.st_mode)) {
        if (images && S_ISREG(st.st_mode) &&
            utils::dir::walker::has_accepted_extension(stdfs::path(root).filename().native(), accepted)) {
            out.images = 1;
        }
        return out;
    }
    out.folders.push_back(utils::text::lossy_utf8(stdfs::path(root).generic_string()));

    // One listing per folder; entries carry their type from it, so only folders and links
    // cost a stat. The folders on the current path make a bind-mounted loop end.
    struct Frame {
        stdfs::directory_iterator it;
        utils::dir::walker::FolderId id;
    };
    std::vector<Frame> stack;
    std::set<utils::dir::walker::FolderId> branch;
    // Opens a folder and puts it on the stack unless it cannot be listed or is already on the
    // current path. The listing is tried first, so an id enters `branch` only together with its
    // frame, and popping that frame removes it again. A folder reached by two separate paths is
    // therefore walked both times; only a folder inside itself is cut off.
    auto enter = [&](const stdfs::path& folder, utils::dir::walker::FolderId id) {
        std::error_code ec;
        stdfs::directory_iterator it(folder, ec);
        if (ec || !branch.insert(id).second) return;
        stack.push_back(Frame{std::move(it), id});
    };
    enter(root, {st.st_dev, st.st_ino});
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.it == stdfs::directory_iterator()) {
            branch.erase(top.id);
            stack.pop_back();
            continue;
        }
        // Copied, because advancing the iterator below invalidates the entry it points to.
        const stdfs::path entry = top.it->path();
        std::error_code ec;
        const auto type = own_type(*top.it);
        // Advance before the switch: `enter` may grow `stack` and leave `top` dangling, and the
        // parent must already stand on its next entry when the walk returns to it.
        top.it.increment(ec);
        if (ec) top.it = stdfs::directory_iterator();  // an unreadable rest of a listing ends it
        switch (type) {
            case stdfs::file_type::regular:
                ++out.files;
                if (images && utils::dir::walker::has_accepted_extension(entry.filename().native(), accepted)) {
                    ++out.images;
                }
                break;
            case stdfs::file_type::directory: {
                // Recorded before any attempt to open it, so a folder that is unreadable, too deep
                // or part of a loop still appears in the tree, only without what lies below it.
                out.folders.push_back(utils::text::lossy_utf8(entry.generic_string()));
                struct stat folder {};
                if (stack.size() >= MAX_DEPTH || ::stat(entry.c_str(), &folder) != 0) break;
                enter(entry, {folder.st_dev, folder.st_ino});
                break;
            }
            case stdfs::file_type::symlink:
                // A link adds to the image count alone; it gives neither a folder nor a regular
                // file.
                if (images) out.images += utils::dir::walker::count_files_below(entry, accepted, branch);
                break;
            default:
                break;
        }
    }
    return out;
}

// Every root walked, the roots in parallel.
std::vector<RootWalk> walk_roots(const std::vector<std::string>& roots, const std::vector<std::string>& accepted) {
    // Sized up front so that each index writes only its own slot, which needs no lock and keeps
    // the order of the roots.
    std::vector<RootWalk> walks(roots.size());
    utils::parallel::for_each_chunk(roots.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) walks[i] = walk_root(roots[i], accepted);
    });
    return walks;
}

std::vector<config::IgnoreConfig> ignore_rules(bool filter, const config::Config& config) {
    if (filter && config.scan_option && config.scan_option->ignore) return *config.scan_option->ignore;
    return {};
}

DirNode tree_of(const std::string& root, std::vector<std::string> folders,
                const std::vector<config::IgnoreConfig>& rules) {
    std::erase_if(folders, [&](const std::string& path) { return is_ignored(path, rules); });
    return tree::build_tree_from_paths(std::move(folders), utils::text::lossy_utf8(stdfs::path(root).generic_string()));
}

}  // namespace

bool is_ignored(const std::string& path, const std::vector<config::IgnoreConfig>& rules) {
    for (const auto& rule : rules) {
        // An empty text would be found in every path and drop the whole tree.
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
                // Compiled again for each path and rule, so regex rules cost the most on large
                // trees.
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
    const auto rules = ignore_rules(filter, config);
    std::vector<DirNode> trees;
    // Passing no extensions skips the image count, which is not needed here.
    for (const auto& root : roots) trees.push_back(tree_of(root, std::move(walk_root(root, {}).folders), rules));
    return trees;
}

}  // namespace tesvani::native_bridge::fs

namespace tesvani::native_bridge::fs {

std::size_t count_regular_files(const std::vector<std::string>& roots) {
    std::size_t total = 0;
    for (const auto& walk : walk_roots(roots, {})) total += walk.files;
    return total;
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
    // One copy supplies both the extensions and the ignore rules, so they come from the same
    // settings.
    const config::Config config = config::cfg();
    // One walk per root gives the trees and both counts logged at the end.
    auto walks = walk_roots(roots, scan_extensions(config));
    const auto rules = ignore_rules(true, config);
    std::size_t files = 0;
    std::size_t images = 0;
    nlohmann::json trees = nlohmann::json::array();
    for (std::size_t i = 0; i < roots.size(); ++i) {
        files += walks[i].files;
        images += walks[i].images;
        // Moves the folder list out of the walk, so `walks[i].folders` must not be read
        // afterwards. The trees keep the order of the roots from which the key was made.
        trees.push_back(tree_of(roots[i], std::move(walks[i].folders), rules));
    }
    // Store first, delete afterwards: if storing fails, the older entries are still there. If the
    // delete fails, the new entry stays although an error is returned.
    if (auto stored = database::items::kv::set(key, trees); !stored) return stored;

    auto read_write = database::writeable();
    if (!read_write) return std::move(read_write).error();
    // Only entries of this cache: a key that merely looks alike in another case stays.
    auto cleared = read_write->execute("DELETE FROM kv WHERE substr(key, 1, 5) = 'tree:' AND key <> ?", {key});
    if (!cleared) return std::move(cleared).error().context("delete older folder trees");

    utils::log::info(LOG_TARGET, "文件统计, 文件数量: {}, 图片数量: {}", files, images);
    return utils::ok();
}

}  // namespace tesvani::native_bridge::fs
