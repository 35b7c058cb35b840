#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::utils::dir::walker {

//! The accepted file extensions from the configured format texts (comma-separated): trimmed,
//! leading "*" removed, lower case, empty pieces dropped, each once, in no particular order.
std::vector<std::string> prepare_extensions(const std::vector<std::string>& formats);

//! Whether the extension of `file_name` (after its last dot, not a leading one) is one of the
//! accepted extensions, ignoring ASCII case.
bool has_accepted_extension(std::string_view file_name, const std::vector<std::string>& accepted);

//! The files below `root` (depth first, in listing order, symbolic links followed, the root
//! included) whose extension is accepted by `formats`; unreadable entries, broken links and link
//! loops are skipped; each folder that cannot be listed is handed to `unreadable`. A stop request
//! ends the walk early. Blocks; never fails.
std::vector<std::filesystem::path> image_walker(
    const std::filesystem::path& root, const std::vector<std::string>& formats, std::stop_token stop = {},
    const std::function<void(const std::filesystem::path&)>& unreadable = {});

//! The number of image files anywhere below `folders` (symbolic links followed, loops and
//! unreadable entries skipped), the folders counted in parallel. Blocks until done; never fails.
std::size_t count_files_in_dirs(const std::vector<std::string>& folders,
                                const std::vector<std::string>& extensions);

}  // namespace tesvani::utils::dir::walker
