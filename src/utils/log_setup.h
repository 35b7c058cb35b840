#pragma once

#include "utils/error.h"
#include "utils/log.h"

#include <ctime>
#include <optional>
#include <string>

// Setting up the log outputs; the facade itself is utils/log.h.
namespace tesvani::utils::log {

//! Size above which an existing log file is set aside when logging starts.
constexpr std::uintmax_t MAX_FILE_BYTES = 10485760;

//! Sets aside `dir`/tesvani.log when it holds more than MAX_FILE_BYTES, naming it after the
//! local time `now` ("tesvani_2025-01-31_09-05-07.log"); an older file of that name gets ".bak"
//! appended first. Returns the new name, or none when nothing was set aside.
Result<std::optional<std::string>> rotate(const std::string& dir, std::time_t now);

//! Adds the file output `dir`/tesvani.log (folder created when missing, rotated first).
//! Call once, early in main, before other threads log.
Result<void> install_file(const std::string& dir);

//! Called with every record written, after its outputs; must not log itself. Any thread.
using Observer = void (*)(Level level, std::string_view target, std::string_view message);
//! Sets the one observer (none: `nullptr`); records written from then on reach it.
void set_observer(Observer observer);

}  // namespace tesvani::utils::log
