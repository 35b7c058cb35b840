#pragma once

// The one way a process of this system ends its background work: the program on quit (tray,
// window, SIGTERM, SIGINT), and every benchmark and test program before main returns. Threads
// that touch process-wide objects must be joined before static destructors run, or they use
// what is already destroyed.
namespace tesvani::entry::shutdown {

//! Stops and joins, in order, the classification and smart-album grouping runs (which write
//! nothing half-done), the folder watcher, preprocessing, the embedding backfill, every
//! indexing thread, the analysis scanners and their supervisor, a tagging run, and the
//! micro-task workers; then checkpoints and closes the process's database. A pass cut here
//! resumes at the next start. Blocks; safe to call again.
void run();

}  // namespace tesvani::entry::shutdown
