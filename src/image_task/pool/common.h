#pragma once

// The two threads every processing mode starts.
namespace tesvani::image_task::pool::common {

//! Starts the preprocessing thread and the embedding-backfill thread (each once per process).
void run();

}  // namespace tesvani::image_task::pool::common
