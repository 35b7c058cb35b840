/*
 * Runs the place, person and similar-image groupings one after another and holds the process-wide
 * stop flag. The sequence never reads the flag itself: a step that notices it returns an error,
 * which ends the run like any other failure. Nothing here undoes the steps that finished earlier.
 */
#include "image_task/classification/classification.h"

#include "utils/log.h"

#include <atomic>
#include <chrono>

namespace tesvani::image_task::classification {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::classification";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A function-local static is initialised once even if several threads arrive together. The flag
// stays set until `cancel(false)`, so later runs stop as well.
std::atomic<bool>& CANCELLED() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

void cancel(bool value) { CANCELLED().store(value); }
bool cancelled() { return CANCELLED().load(); }
utils::Error cancelled_error() { return utils::Error("classification cancelled"); }

utils::Result<void> classification() {
    utils::log::info(LOG_TARGET, "开始分类: 图片, 人脸, 地理位置");
    auto start = std::chrono::steady_clock::now();
    if (auto geo = classification_geo(); !geo) return geo;
    utils::log::info(LOG_TARGET, "地点分类耗时: {}s", seconds_since(start));

    // Restarted before each step, so each logged time covers that step alone.
    start = std::chrono::steady_clock::now();
    if (auto face = classification_face(); !face) {
        utils::log::error(LOG_TARGET, "classification_face error {}", face.error().describe());
        return face;
    }
    utils::log::info(LOG_TARGET, "人脸分类耗时: {}s", seconds_since(start));

    start = std::chrono::steady_clock::now();
    if (auto images = classification_images(); !images) {
        utils::log::error(LOG_TARGET, "classification_images error {}", images.error().describe());
        return images;
    }
    utils::log::info(LOG_TARGET, "图片分类耗时: {}s", seconds_since(start));
    utils::log::info(LOG_TARGET, "分类完成");
    return utils::ok();
}

}  // namespace tesvani::image_task::classification
