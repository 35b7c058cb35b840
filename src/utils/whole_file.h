#pragma once

#include "utils/error.h"

#include <string>

// Reading a file's bytes into memory in one piece.
namespace tesvani::utils {

//! The whole file, read through one descriptor so that a file swapped after a caller's checks is
//! still read as what was opened; the error is the system's text for the failing call. Blocks on
//! the file system.
Result<std::string> read_whole(const std::string& path);

}  // namespace tesvani::utils
