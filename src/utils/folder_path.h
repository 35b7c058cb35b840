#pragma once

#include "utils/error.h"

#include <string>
#include <string_view>

// The one spelling of a folder path that rows are matched on.
namespace tesvani::utils::folder_path {

//! `path` made absolute-normal: "//" and "." collapse, ".." steps up, no trailing "/" (the root
//! stays "/"). An empty or relative path is an error; nothing on disk is looked at.
utils::Result<std::string> normalise(std::string_view path);

}  // namespace tesvani::utils::folder_path
