#pragma once

namespace tesvani::entry {

//! Runs the whole program on the calling (main) thread; returns the process exit status.
int run(int argc, char** argv);

}  // namespace tesvani::entry
