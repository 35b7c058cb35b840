/*
 * Lists a folder tree for both notification sources: one adds a watch per folder, the other
 * records file states. A stack of pending folders replaces recursion, and the caller's answer for
 * a folder decides whether its entries are read at all. Entries that cannot be read are passed
 * over without a report.
 */
#include "image_task/watch/backend.h"

#include <filesystem>
#include <set>
#include <utility>

#include <sys/stat.h>

namespace tesvani::image_task::watch::backend {
namespace fs = std::filesystem;

void walk(const std::string& root, const std::function<bool(const std::string&)>& on_folder,
          const std::function<void(const std::string&, const FileState&)>& on_file) {
    // Each folder once by device and inode: link loops and links to folders already seen end
    // there.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> stack;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    seen.insert({st.st_dev, st.st_ino});
    stack.push_back(root);
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        if (!on_folder(folder)) continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        // A folder that cannot be opened skips the loop; a failure midway ends this folder only.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string path = it->path().string();
            if (::stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // Marked when found, not when popped, so two links to one folder cannot both reach
                // the stack.
                if (seen.insert({st.st_dev, st.st_ino}).second) stack.push_back(std::move(path));
            } else if (S_ISREG(st.st_mode)) {
                on_file(path,
                        FileState{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                      st.st_mtim.tv_nsec,
                                  static_cast<std::uint64_t>(st.st_size)});
            }
        }
    }
}

}  // namespace tesvani::image_task::watch::backend
