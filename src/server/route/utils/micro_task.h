#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/error.h"
#include "server/request.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tesvani::server {
struct DatabaseConnectionExt;
}

// On-demand analysis of chosen items: text recognition, blur detection and face crops. The
// routes hand the work to the micro-task workers and answer at once.
namespace tesvani::server::route::utils {

//! The body of the micro-task routes: image ids (person ids for face crops), or everything.
struct MicroTaskParams {
    std::optional<std::vector<std::int32_t>> id;
    std::optional<bool> all;
};

::tesvani::utils::Result<MicroTaskParams, error::Error> read_micro_task_params(const Request& request);

//! POST /microtask/ocr: queues the content hashes for text recognition.
error::HandlerResult ocr(const DatabaseConnectionExt* db, MicroTaskParams params);
//! POST /microtask/blur_detect: queues the content hashes for blur detection.
error::HandlerResult blur_detect(const DatabaseConnectionExt* db, MicroTaskParams params);
//! POST /microtask/face_crop: crops the faces of the persons (dropped while crops are pending).
error::HandlerResult face_crop(const DatabaseConnectionExt* db, MicroTaskParams params);

}  // namespace tesvani::server::route::utils
