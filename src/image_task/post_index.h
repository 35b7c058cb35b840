#pragma once

#include <stop_token>

// The stage after the last image of a pass: groupings, vector-store rebuild, metadata update,
// then the pass's end step.
namespace tesvani::image_task::post_index {

//! Runs the stage on the calling thread; every step is logged and the next one runs whatever
//! the previous did. A stop request skips the steps not begun, the end step included, so that
//! the pass resumes at the next start. Blocks.
void run(std::stop_token stop = {});

}  // namespace tesvani::image_task::post_index
