#pragma once

// Starting an index pass.
namespace tesvani::image_task {

//! Starts a pass on a thread of its own unless the start tracker's flag is on (unset counts as
//! on): the recorded targets, plus with `all` every library folder. Returns at once.
void scan(bool all);

}  // namespace tesvani::image_task
