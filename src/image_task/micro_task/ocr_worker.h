#pragma once

#include "image_task/micro_task/worker.h"
#include "nn/ocr/ocr.h"
#include "utils/error.h"

#include <optional>
#include <string>
#include <vector>

// Text recognition over chosen images: each content hash's recognised text (an empty text too).
namespace tesvani::image_task::micro_task::ocr_worker {

//! The name of this task's progress events.
inline constexpr const char* NAME = "common_event_ocr";

//! The task's process-wide queue and total.
worker::Worker<std::string>& running();

//! Queues the content hashes; starts a worker (3 tasks from 9 hashes, else 1) unless one runs.
utils::Result<void> run(std::vector<std::string> hashes);

//! One step of a task with its own model (none: a model without weights, every item skipped).
utils::Result<worker::Step> execute(const std::optional<nn::ocr::OCR>& model);

}  // namespace tesvani::image_task::micro_task::ocr_worker
