#pragma once

#include "native/task/fs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// From expanded templates to the final list of tasks. Plans only: reads which names exist on
// disk, changes nothing.
namespace tesvani::native::task {

//! One planned move: the image's path, its target and its content hash.
struct PlannedPath {
    std::string from;
    std::string to;
    std::string file_hash;
    bool operator==(const PlannedPath&) const = default;
};

//! `path` with every component made safe: reserved characters and controls to "_", trailing
//! dots and spaces removed, an empty component "_" (so "." and ".." cannot climb out);
//! a drive component such as "C:" stays.
std::string path_fix(std::string_view path);

//! One triple per generated path, each placed under `base` (or the image's own folder when
//! there is no base); empty results are skipped.
std::vector<PlannedPath> target_paths(const std::string& image_path, const std::string& file_hash,
                                      const std::vector<std::string>& generated,
                                      const std::optional<std::string>& base);

//! The final tasks: "{index}" numbered per target folder, and, unless `overwrite`, every target
//! moved off names taken on disk or earlier in the plan; a rename onto the file's own path
//! plans nothing.
std::vector<fs::FileEditTask> edit_after(const std::vector<PlannedPath>& plan, fs::Type type,
                                         bool overwrite);

}  // namespace tesvani::native::task
