#pragma once

#include "utils/error.h"

#include <chrono>
#include <filesystem>
#include <stop_token>

// Removal of day-old files from the cache's temporary folder, and the ten-minute job running it.
namespace tesvani::schedule {

//! Files older than this (strictly) are removed.
constexpr std::chrono::seconds MAX_TEMP_AGE{86400};

//! Removes the regular files (links to files count) directly in the cache's "./temp" folder
//! modified more than a day ago. Fails when the folder cannot be listed or an entry's metadata
//! cannot be read; a file that cannot be removed is left for the next run. Blocks.
utils::Result<void> remove_old_files();

//! The same over `folder`, measuring every file against `now`.
utils::Result<void> remove_old_files_in(const std::filesystem::path& folder,
                                        std::chrono::system_clock::time_point now);

//! The first ten-minute slot of local time (hh:00:00, hh:10:00, ...) strictly after `now`.
std::chrono::system_clock::time_point next_housekeeping_slot(
    std::chrono::system_clock::time_point now);

//! Runs `remove_old_files` at every slot until `stop` is requested, discarding its result.
//! Blocks the calling thread; meant to be the body of a thread of its own.
void housekeeping_job(std::stop_token stop);

}  // namespace tesvani::schedule
