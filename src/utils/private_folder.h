#pragma once

#include <filesystem>

// The program's own folders (data, cache, log) are the user's alone.
namespace tesvani::utils::dir {

//! Makes `folder` and everything below it that the user owns the user's alone: folders 0700,
//! files 0600. Symbolic links and what they point at are left as they are. Failures are ignored.
//! New folders of `data`, `cache` and `application_data_dir` are made with mode 0700.
void make_private(const std::filesystem::path& folder);

}  // namespace tesvani::utils::dir
