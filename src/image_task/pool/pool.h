#pragma once

#include "utils/error.h"

#include <string>
#include <vector>

// The analysis pool: the preprocessing and embedding-backfill threads plus the analysis
// executor, started once at program start and stopped when the program quits.
namespace tesvani::image_task::pool {

//! Start-up: stores the configured mode and starts the pool for the effective one. Returns once
//! the threads are started.
void run();
//! The common threads, then a keep-alive thread that restarts the parallel executor every second.
void run_parallel_mode();
//! The common threads and the parallel executor once. (The serial executor, which nothing feeds,
//! is set up by the analysis subsystem.)
utils::Result<void> run_serial_mode();

//! Hands one folder list to preprocessing. Lists queue and are taken one pass at a time.
utils::Result<void> update(std::vector<std::string> dirs);

//! End-of-pass clean-up: stops the parallel executor, empties the hash list and caches. Never
//! fails; each step is logged.
utils::Result<void> close();

//! Quit: stops the folder watcher, the keep-alive thread, preprocessing, the backfill and every indexing thread and
//! joins them, so that nothing writes once the database closes. A pass cut here resumes at the
//! next start. Blocks.
void shutdown();

}  // namespace tesvani::image_task::pool
