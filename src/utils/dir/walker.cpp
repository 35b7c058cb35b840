/*
 * Finds or counts files with accepted extensions below a folder, using one depth-first walk that
 * keeps its own stack instead of recursing. The extension list is prepared before the walk, and
 * callbacks receive accepted files, folders that cannot be listed and edit leftovers; the first of
 * them can also end the walk. Folders are told apart by device and inode, and the ones on the
 * current branch are remembered, so links cannot loop. Counting several folders spreads them over
 * threads that share two atomic counters.
 */
#include "utils/dir/walker.h"

#include "utils/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <sys/stat.h>

namespace tesvani::utils::dir::walker {
namespace fs = std::filesystem;
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Walks one folder depth-first following links, handing each accepted file to `found`; a
// folder already on the current branch (a link loop) is not entered again. `found` returning
// false ends the walk. `branch` starts with the folders the walk counts as already entered.
// Plain files that are edit leftovers go to `leftover`.
template <typename Found, typename Unreadable, typename Leftover>
void walk_below(const fs::path& start, const std::vector<std::string>& accepted, Found&& found,
                Unreadable&& unreadable, Leftover&& leftover, std::set<FolderId> branch = {}) {
    struct Frame {
        fs::directory_iterator it;
        FolderId id;
    };
    std::vector<Frame> stack;

    auto visit = [&](const fs::path& path) -> bool {
        // stat follows links, so a linked file or folder is treated like a real one and a broken
        // link is skipped. False comes back only when `found` asks to stop; skipped entries return
        // true so the walk goes on.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return true;
        if (S_ISREG(st.st_mode)) {
            if (has_accepted_extension(path.filename().native(), accepted)) return found(path);
            return true;
        }
        if (!S_ISDIR(st.st_mode)) return true;
        const FolderId id{st.st_dev, st.st_ino};
        // Only a folder on the current branch is refused: one reached through two sibling links is
        // walked twice, and its files are reported twice.
        if (branch.contains(id)) return true;
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        if (ec) {
            unreadable(path);
            return true;
        }
        branch.insert(id);
        stack.push_back(Frame{std::move(it), id});
        return true;
    };

    // An empty list accepts nothing, so the disk is not touched. `start` goes through the same
    // test as linked entries and subfolders, so it may itself be a file, and a start already in
    // `branch` yields nothing.
    if (accepted.empty() || !visit(start)) return;
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.it == fs::directory_iterator()) {
            branch.erase(top.id);
            stack.pop_back();
            continue;
        }
        // The listing tells a plain file (not a link) apart without a stat: a pass over an
        // unchanged folder then costs one status read per file, the caller's.
        std::error_code type_ec;
        const bool plain_file =
            !top.it->is_symlink(type_ec) && top.it->is_regular_file(type_ec) && !type_ec;
        if (plain_file && has_accepted_extension(top.it->path().filename().native(), accepted)) {
            if (!found(top.it->path())) return;
        } else if (plain_file && is_edit_leftover(top.it->path().filename().native())) {
            leftover(top.it->path());
        }
        // The path is copied and the iterator advanced before `visit` runs, because `visit` may
        // push a frame, and a vector that grows moves its frames and leaves `top` dangling.
        const fs::path entry = plain_file ? fs::path() : top.it->path();
        std::error_code ec;
        top.it.increment(ec);
        if (ec) top.it = fs::directory_iterator();  // an unreadable rest of a listing ends it
        if (!plain_file && !visit(entry)) return;
    }
}

}  // namespace

std::size_t count_files_below(const fs::path& start, const std::vector<std::string>& accepted,
                              std::set<FolderId> entered) {
    std::size_t count = 0;
    walk_below(
        start, accepted,
        [&](const fs::path&) {
            ++count;
            return true;
        },
        [](const fs::path&) {}, [](const fs::path&) {}, std::move(entered));
    return count;
}

std::vector<std::string> prepare_extensions(const std::vector<std::string>& formats) {
    std::set<std::string> distinct;
    // Cuts each text at its commas by shrinking a view from the front: " JPG, png,,jpg" gives
    // "jpg" and "png". The set drops the repeat, and the empty piece is skipped.
    for (std::string_view format : formats) {
        while (true) {
            const auto comma = format.find(',');
            std::string_view piece = text::trim(format.substr(0, comma));
            while (piece.starts_with('*')) piece.remove_prefix(1);
            std::string lower(piece);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (!lower.empty()) distinct.insert(std::move(lower));
            if (comma == std::string_view::npos) break;
            format.remove_prefix(comma + 1);
        }
    }
    return {distinct.begin(), distinct.end()};
}

bool has_accepted_extension(std::string_view file_name, const std::vector<std::string>& accepted) {
    const auto dot = file_name.rfind('.');
    // "a.b.JPG" goes on with "JPG"; ".jpg" has only a leading dot and "jpg" has none, so both are
    // refused.
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto extension = file_name.substr(dot + 1);
    if (!text::is_valid_utf8(extension)) return false;
    return std::any_of(accepted.begin(), accepted.end(), [&](const std::string& candidate) {
        return equal_ignoring_ascii_case(extension, candidate);
    });
}

bool is_edit_leftover(std::string_view file_name) {
    constexpr std::string_view MARK = ".tesvani-";
    constexpr std::size_t RANDOM = 6;
    // At least one character of the photo's name must follow the dot, so the shortest match has 2
    // + 9 + 6 = 17 characters. In ".a.jpg.tesvani-Ab12Cd", 21 long, the mark is expected at 21 - 6
    // - 9 = 6.
    if (file_name.size() < 2 + MARK.size() + RANDOM || file_name.front() != '.') return false;
    const std::size_t mark_at = file_name.size() - RANDOM - MARK.size();
    if (file_name.substr(mark_at, MARK.size()) != MARK) return false;
    return std::all_of(file_name.end() - RANDOM, file_name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::filesystem::path> image_walker(
    const std::filesystem::path& root, const std::vector<std::string>& formats,
    std::stop_token stop, const std::function<void(const fs::path&)>& unreadable,
    const std::function<void(const fs::path&)>& leftover) {
    std::vector<fs::path> files;
    walk_below(
        root, prepare_extensions(formats),
        [&](const fs::path& path) {
            files.push_back(path);
            // Looked at once per accepted file, after that file is kept.
            return !stop.stop_requested();
        },
        [&](const fs::path& path) {
            if (unreadable) unreadable(path);
        },
        [&](const fs::path& path) {
            if (leftover) leftover(path);
        });
    return files;
}

std::size_t count_files_in_dirs(const std::vector<std::string>& folders,
                                const std::vector<std::string>& extensions) {
    if (folders.empty()) return 0;
    const auto accepted = prepare_extensions(extensions);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> total{0};
    // hardware_concurrency may return 0, hence the floor of 1; there are never more threads than
    // folders.
    const std::size_t workers =
        std::min<std::size_t>(folders.size(), std::max(1u, std::thread::hardware_concurrency()));
    {
        // The jthreads join when this block ends, so `total` is complete before it is read.
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                // Each index is handed out once, so a large folder holds up one thread while the
                // others take the rest.
                for (auto i = next++; i < folders.size(); i = next++) {
                    total += count_files_below(fs::path(folders[i]), accepted);
                }
            });
        }
    }
    return total;
}

}  // namespace tesvani::utils::dir::walker
