/*
 * Gives an absolute path one spelling by text alone, without following links.
 */
#include "utils/folder_path.h"

#include <filesystem>

namespace tesvani::utils::folder_path {

utils::Result<std::string> normalise(std::string_view path) {
    if (path.empty()) return utils::Error("path is empty");
    if (path.front() != '/') return utils::Error("path is not absolute");
    // Normalising "/a/./b//" leaves "/a/b/", so the final slash still has to be cut.
    auto text = std::filesystem::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace tesvani::utils::folder_path
