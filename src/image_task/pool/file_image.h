#pragma once

#include <string>

namespace tesvani::image_task::pool {

//! One image to analyse: the file's path and its content hash (`file_hash` of `images`).
struct FileImage {
    std::string path;
    std::string file_hash;

    bool operator==(const FileImage&) const = default;
};

}  // namespace tesvani::image_task::pool
