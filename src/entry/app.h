#pragma once

namespace tesvani::entry::app {

//! The body of the process after the entry: inference-runtime location, single instance,
//! logging, the application runtime and its tasks, the window shell and its event loop.
//! Returns the exit status when the event loop ends (tray quit, SIGTERM or SIGINT).
int run();

}  // namespace tesvani::entry::app
