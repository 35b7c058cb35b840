#pragma once

#include "utils/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// One program per library: a lock on a file of the data folder, held while the program runs.
// The kernel drops it when the process ends, however it ends, so a killed program leaves none.
namespace tesvani::utils::instance_lock {

//! The lock file's name in the data folder.
inline constexpr std::string_view FILE_NAME = "instance.lock";

//! The program holding the lock, as its lock file tells: its pid and, once its server listens,
//! the server's address (empty before).
struct Holder {
    std::string pid;
    std::string address;
};

//! Takes the lock of `folder` (made if absent) for this process and writes its pid into the lock
//! file; the holder when another process has it. An error when the folder cannot hold a lock
//! file: the library is then not guarded.
Result<std::optional<Holder>> take(const std::filesystem::path& folder);

//! Writes `address` beside this process's pid into the lock file it holds; nothing otherwise.
void note_address(std::string_view address);

//! Gives the lock up (tests).
void release();

}  // namespace tesvani::utils::instance_lock
