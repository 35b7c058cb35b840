#pragma once

#include "utils/error.h"

#include <chrono>
#include <filesystem>

// Removal of day-old files from the cache's temporary folder, the body of the ten-minute job.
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

//! The body of the ten-minute job: one `remove_old_files` run, its result discarded (an error
//! only ends that run). Blocks; the schedule runs it off the I/O threads.
void housekeeping_job();

}  // namespace tesvani::schedule
