#include "image_task/micro_task/micro_task.h"

#include "image_task/micro_task/blur_detect_worker.h"
#include "image_task/micro_task/face_crop_worker.h"
#include "image_task/micro_task/ocr_worker.h"

namespace tesvani::image_task::micro_task {

void quit() {
    // All three stop first, so that they wind down together.
    ocr_worker::running().stop();
    blur_detect_worker::running().stop();
    face_crop_worker::running().stop();
    ocr_worker::running().join();
    blur_detect_worker::running().join();
    face_crop_worker::running().join();
}

}  // namespace tesvani::image_task::micro_task
