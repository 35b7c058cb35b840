#pragma once

#include "utils/error.h"

#include <filesystem>
#include <string>

// Opening files, folders and URLs with the desktop's default application.
namespace tesvani::native_bridge::opener {

//! Hands `uri` (an absolute URI such as "file:///a/b.jpg" or "https://…") to the default
//! application of its type. Fails with the launcher's text when none accepts it. Blocks until
//! the launcher has started the program, not until it ends. Any thread.
utils::Result<void> open_uri(const std::string& uri);

//! `open_uri` for a local path (made absolute against the current directory).
utils::Result<void> open_path(const std::filesystem::path& path);

//! The local path of a "file://" URI; fails when the URI is not a local file URI.
utils::Result<std::filesystem::path> path_of_file_uri(const std::string& uri);

}  // namespace tesvani::native_bridge::opener
