/*
 * Recognises the text in pictures and stores it in the `ocr` column. It gives `hash_task` a
 * factory for the model and an analysis for each picture, and keeps only the queue from `running`,
 * which `execute` drains.
 */
#include "image_task/micro_task/ocr_worker.h"

#include "image_task/micro_task/hash_task.h"
#include "image_task/pool/parallel/data_processing.h"

#include <memory>

namespace tesvani::image_task::micro_task::ocr_worker {
namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::micro_task::ocr_worker";
}  // namespace

worker::Worker<std::string>& running() {
    static worker::Worker<std::string> worker(NAME);
    return worker;
}

utils::Result<worker::Step> execute(const std::optional<nn::ocr::OCR>& model) {
    return hash_task::execute(running(), "ocr", [&](const image_ops::Image& image) -> std::optional<database::Value> {
        if (!model) return std::nullopt;
        auto text = model->inference(image);
        if (!text) return std::nullopt;
        return database::Value(std::move(*text));
    });
}

utils::Result<void> run(std::vector<std::string> hashes) {
    return hash_task::run(running(), std::move(hashes), LOG_TARGET, [] {
        // Runs on the loop's own thread, once per loop: a start with nine hashes loads three
        // models, with eight only one.
        auto model = std::make_shared<std::optional<nn::ocr::OCR>>(pool::parallel::data_processing::load_ocr());
        return [model] { return execute(*model); };
    });
}

}  // namespace tesvani::image_task::micro_task::ocr_worker
