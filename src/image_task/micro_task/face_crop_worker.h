#pragma once

#include "image_task/micro_task/worker.h"
#include "nn/face/utils.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Regenerates the crop files of chosen persons' faces from their photos, with the configured
// box scale and squareness; crops already of the expected size are left alone.
namespace tesvani::image_task::micro_task::face_crop_worker {

//! The name of this task's progress events.
inline constexpr const char* NAME = "common_event_face_crop";

//! The task's process-wide queue of face ids and total.
worker::Worker<std::int32_t>& running();

//! Queues the faces of the persons (every face when empty) and starts a worker, unless faces
//! are queued: then the request is dropped. Failures are logged only.
void run(const std::vector<std::int32_t>& person_ids);

//! One step of a task.
utils::Result<worker::Step> execute();

//! The crop box in photo pixels, before it is limited to the photo.
struct CropBox {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const CropBox&) const = default;
};

//! The face box scaled about its centre (never shrunk), its top-left kept inside the photo;
//! square on the larger side when asked.
CropBox crop_box(const nn::face::utils::Bbox& box, float scale, bool square);

//! TESVANI_FACE_BBOX_SCALE, at least 1 (unset or unreadable: 1).
float box_scale();
//! TESVANI_FACE_BBOX_SQUARE: true unless unset, empty, "0", "no" or "false" (any case).
bool box_square();

}  // namespace tesvani::image_task::micro_task::face_crop_worker
