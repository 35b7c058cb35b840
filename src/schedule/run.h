#pragma once

#include <ctime>
#include <functional>

namespace tesvani::entry {
class Runtime;
}

// The two scheduled jobs of the application runtime.
namespace tesvani::schedule {

enum class Period {
    //! At local-clock seconds divisible by 10.
    TenSeconds,
    //! At local-clock minutes divisible by 10, second 0.
    TenMinutes,
};

//! The first local time strictly after `now` at which a job of `period` runs.
std::time_t next_run(std::time_t now, Period period);

//! Runs `body` on the runtime's blocking pool at every time of `period`, each next time computed
//! after the body has ended, for the life of the runtime. Returns at once.
void spawn_job(entry::Runtime& runtime, Period period, std::function<void()> body);

//! Spawns the 10-second index tracker job and the 10-minute housekeeping job; returns at once.
void run(entry::Runtime& runtime);

}  // namespace tesvani::schedule
