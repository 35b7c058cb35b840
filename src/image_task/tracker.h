#pragma once

#include "utils/error.h"

#include <cstdint>
#include <string>
#include <vector>

// The start tracker of index passes: the flag that throttles starts and the two request counters,
// kept in TESVANI_TASK_TRACKER_LOCKED / _CURRENT / _LATEST. Every step below runs under one lock,
// so a start's test-and-set and a watcher request never interleave.
namespace tesvani::image_task::tracker {

//! The three variables as read: an unset flag counts as on, unset counters as 0.
struct State {
    bool locked = true;
    std::int32_t current = 0;
    std::int32_t latest = 0;
    bool operator==(const State&) const = default;
};
State state();

//! The start of a pass: when the flag is off, CURRENT := LATEST and the flag goes on; true then.
bool try_take();

//! CURRENT and LATEST to 0; with `unlock` the flag to "false" as well.
void reset_tracker(bool unlock);

//! A request for a pass over newly recorded targets: when the flag is on and CURRENT equals
//! LATEST it goes off; LATEST grows by one.
void request();

//! The folder watcher's entry, with the folders it saw changed: when automatic refresh is on,
//! records those under a live library folder (equal to it, or below it) as scan targets and
//! requests a pass, which the next tick starts. Fails when the library folders cannot be read.
utils::Result<void> check_and_update(const std::vector<std::string>& changed_folders);

//! Reads once, when the database opens and before any pass of this run can begin, whether the
//! previous run left a pass unfinished; the first `tick` that may resume takes that answer.
//! Calling it again replaces the answer (the tests' reset).
void read_resume_mark();

//! One run of the every-10-seconds job: starts a pass over recorded targets while automatic
//! refresh is on, and once per process resumes a pass the previous run left unfinished (as
//! `read_resume_mark` found it).
void tick();

}  // namespace tesvani::image_task::tracker
