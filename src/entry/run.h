#pragma once

namespace tesvani::entry {

//! The process entry on the main thread: ".env", crash-report settings and identity, then the
//! application (`entry::app::run`). Arguments only ask for the version or the usage, answered
//! before anything starts; returns the process exit status.
int run(int argc, char** argv);

}  // namespace tesvani::entry
