#pragma once

#include "utils/error.h"

#include <filesystem>
#include <string_view>

namespace tesvani::server::auth::settings {

//! Writes `text` to `file` through a temporary file of mode 0600 renamed over it: no reader sees
//! a part of it, and no other user may read it.
utils::Result<void> write_private(const std::filesystem::path& file, std::string_view text);

}  // namespace tesvani::server::auth::settings
