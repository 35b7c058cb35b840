#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tesvani::utils::dir::walker {

//! The accepted file extensions from the configured format texts (comma-separated): trimmed,
//! leading "*" removed, lower case, empty pieces dropped, each once, in no particular order.
std::vector<std::string> prepare_extensions(const std::vector<std::string>& formats);

//! Whether the extension of `file_name` (after its last dot, not a leading one) is one of the
//! accepted extensions, ignoring ASCII case.
bool has_accepted_extension(std::string_view file_name, const std::vector<std::string>& accepted);

//! Whether `file_name` is that of the temporary copy the metadata tag writer makes beside a
//! photo: "." + the photo's name + ".tesvani-" + six letters or digits. One that outlives its
//! edit was left by a writer that was killed.
bool is_edit_leftover(std::string_view file_name);

//! The files below `root` (depth first, in listing order, symbolic links followed, the root
//! included) whose extension is accepted by `formats`; unreadable entries, broken links and link
//! loops are skipped; each folder that cannot be listed is handed to `unreadable`, each plain file
//! that `is_edit_leftover` names to `leftover`. A stop request ends the walk early. Blocks; never
//! fails.
std::vector<std::filesystem::path> image_walker(
    const std::filesystem::path& root, const std::vector<std::string>& formats,
    std::stop_token stop = {},
    const std::function<void(const std::filesystem::path&)>& unreadable = {},
    const std::function<void(const std::filesystem::path&)>& leftover = {});

//! The number of image files anywhere below `folders` (symbolic links followed, loops and
//! unreadable entries skipped), the folders counted in parallel. Blocks until done; never fails.
std::size_t count_files_in_dirs(const std::vector<std::string>& folders,
                                const std::vector<std::string>& extensions);

//! A folder by device and inode number.
using FolderId = std::pair<dev_t, ino_t>;

//! The image files below `start` (or `start` itself), counted as `count_files_in_dirs` counts
//! them, for a walk that reached it through the folders `entered`: a link back to one of those
//! is a loop. `accepted` as `prepare_extensions` gives it. Blocks; never fails.
std::size_t count_files_below(const std::filesystem::path& start, const std::vector<std::string>& accepted,
                              std::set<FolderId> entered = {});

}  // namespace tesvani::utils::dir::walker
