#pragma once

// Starting an index pass.
namespace tesvani::image_task {

//! Starts a pass on a thread of its own unless the start tracker's flag is on (unset counts as
//! on): the recorded targets, plus with `all` every library folder. Returns at once.
void scan(bool all);

//! A pass over every library folder for rows made unanalysed: when no pass runs, the start
//! tracker is cleared and the pass starts at once; while one runs, its flag and counters stay
//! and one pass follows it, however often this is asked meanwhile. Returns at once.
void request_full_pass();

}  // namespace tesvani::image_task
