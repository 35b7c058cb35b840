#pragma once

#include "image_task/micro_task/worker.h"
#include "nn/blur_detector.h"
#include "utils/error.h"

#include <optional>
#include <string>
#include <vector>

// Blur detection over chosen images: each content hash's quality, positive when sharp and negative when blurred.
namespace tesvani::image_task::micro_task::blur_detect_worker {

//! The name of this task's progress events.
inline constexpr const char* NAME = "common_event_blur";

//! The task's process-wide queue and total.
worker::Worker<std::string>& running();

//! Queues the content hashes; starts a worker (3 tasks from 9 hashes, else 1) unless one runs.
utils::Result<void> run(std::vector<std::string> hashes);

//! One step of a task with its own model (none: a model without weights, every item skipped).
utils::Result<worker::Step> execute(const std::optional<nn::blur_detector::BlurDetectorNet>& model);

}  // namespace tesvani::image_task::micro_task::blur_detect_worker
