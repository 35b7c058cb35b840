#pragma once

#include "image_task/pool/file_image.h"
#include "utils/error.h"

#include <vector>

// The analysis executor's door, as indexing uses it. Until the analysis subsystem is built this
// is a stand-in that counts every image of a batch down at once, without analysing it.
namespace tesvani::image_task::pool::parallel {

//! Queues a batch for analysis (starting the executor when stopped); an empty batch is the stop
//! signal. Each queued image is counted down with `status::take_counter` once handled. Fails
//! when the executor refuses the batch.
utils::Result<void> send(std::vector<FileImage> batch);

namespace direct_cache {
//! Starts the executor unless it runs.
void run();
//! Stops the executor and joins its threads.
void stop();
//! Whether the executor runs.
bool is_running();
}  // namespace direct_cache

}  // namespace tesvani::image_task::pool::parallel
