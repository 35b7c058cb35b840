#pragma once

// The on-demand micro tasks as a whole.
namespace tesvani::image_task::micro_task {

//! Quitting: every micro-task worker drops its queue and its threads are joined (each ends
//! after the item in hand). Later requests are refused. Blocks.
void quit();

}  // namespace tesvani::image_task::micro_task
