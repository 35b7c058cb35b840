#pragma once

namespace tesvani::entry {

//! The process entry on the main thread: ".env", crash-report settings and identity, then the
//! application (`entry::app::run`). Reads no arguments; returns the process exit status.
int run(int argc, char** argv);

}  // namespace tesvani::entry
