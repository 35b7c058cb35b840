#pragma once

namespace tesvani::entry {
class Runtime;
}

namespace tesvani::startup {

//! The start-up task: loads the settings (a failure is logged), starts the scheduled jobs and
//! then the analysis pipeline. Blocks; run it on the runtime's blocking pool.
void on_startup(entry::Runtime& runtime);

}  // namespace tesvani::startup
