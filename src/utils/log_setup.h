#pragma once

#include "utils/error.h"
#include "utils/log.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Setting up the log outputs; the facade itself is utils/log.h.
namespace tesvani::utils::log {

//! Size above which the log file is set aside, when logging starts and while the program runs.
constexpr std::uintmax_t MAX_FILE_BYTES = 10485760;
//! Set-aside log files kept; older ones are removed, so that the logs stay within bounds.
constexpr std::size_t KEPT_FILES = 5;

//! Sets aside `dir`/tesvani.log when it holds more than MAX_FILE_BYTES, naming it after the
//! local time `now` ("tesvani_2025-01-31_09-05-07.log"); an older file of that name gets ".bak"
//! appended first. Returns the new name, or none when nothing was set aside.
Result<std::optional<std::string>> rotate(const std::string& dir, std::time_t now);

//! Sets aside `dir`/tesvani.log whatever its size, named as by `rotate`.
Result<std::optional<std::string>> set_aside(const std::string& dir, std::time_t now);

//! Removes all but the newest KEPT_FILES set-aside files ("tesvani_*.log", "tesvani_*.log.bak")
//! of `dir`; returns how many were removed.
std::size_t remove_old_files(const std::string& dir);

//! Adds the file output `dir`/tesvani.log (folder created when missing, rotated first). Once the
//! file holds more than `max_bytes`, it is set aside as at start and a new one begun. Call once,
//! early in main, before other threads log.
Result<void> install_file(const std::string& dir, std::uintmax_t max_bytes = MAX_FILE_BYTES);

//! Removes the file outputs: the seam for tests.
void remove_file_outputs();

//! Called with every record written, before its outputs; must not log itself. Any thread.
using Observer = void (*)(Level level, std::string_view target, std::string_view message);
//! Sets the one observer (none: `nullptr`); records written from then on reach it.
void set_observer(Observer observer);

}  // namespace tesvani::utils::log
