/*
 * Scores pictures for sharpness and stores the result in the `quality` column, one content hash at
 * a time. `run` checks that the model is there, then hands `hash_task::run` a factory that each
 * loop calls once to load its own network. `execute` supplies the analysis, while
 * `hash_task::execute` does the queue and database work.
 */
#include "image_task/micro_task/blur_detect_worker.h"

#include "image_task/micro_task/hash_task.h"
#include "image_task/pool/parallel/data_processing.h"
#include "nn/face/utils.h"
#include "nn/model_registry.h"

#include <memory>

namespace tesvani::image_task::micro_task::blur_detect_worker {
namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::micro_task::blur_detect_worker";
}  // namespace

worker::Worker<std::string>& running() {
    static worker::Worker<std::string> worker(NAME);
    return worker;
}

utils::Result<worker::Step> execute(const std::optional<nn::blur_detector::BlurDetectorNet>& model) {
    return hash_task::execute(running(), "quality", [&](const image_ops::Image& image) -> std::optional<database::Value> {
        if (!model) return std::nullopt;
        auto verdict = model->is_blur(nn::face::utils::to_rgb(image));
        if (!verdict) return std::nullopt;
        // The sign carries the verdict and the size the score: blurred with 0.8 is stored as -0.8,
        // sharp with 0.8 as 0.8.
        return database::Value(double(verdict->first ? -verdict->second : verdict->second));
    });
}

utils::Result<void> run(std::vector<std::string> hashes) {
    // Queued without the model, every image would be taken and dropped unmarked.
    auto present = nn::model_registry::require(nn::model_registry::Model::BlurDetector, "Blur detection");
    if (!present) return present;
    return hash_task::run(running(), std::move(hashes), LOG_TARGET, [] {
        auto model = std::make_shared<std::optional<nn::blur_detector::BlurDetectorNet>>(
            pool::parallel::data_processing::load_blur());
        // The step is kept in a std::function, which may be copied; through the shared pointer
        // every copy uses the one loaded network.
        return [model] { return execute(*model); };
    });
}

}  // namespace tesvani::image_task::micro_task::blur_detect_worker
