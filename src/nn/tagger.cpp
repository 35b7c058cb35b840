/*
 * Pairs an image-scoring model with its CSV tag table and turns an image into named tags.
 * Tagger::create finds, reads and parses the table before it builds the engine, so a failure there
 * gives a tagger with no engine and an empty table. Tagger::inference then refuses to run on such
 * a tagger. Otherwise it runs the engine, picks one row of scores and hands it to post_processing
 * with the stored threshold and table.
 */
#include "nn/tagger.h"

#include "utils/log.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tesvani::nn::tagger {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::tagger";

namespace fs = std::filesystem;
using inference::engine::ort_inference::ModelSource;
using inference::engine::ort_inference::OrtEngine;

utils::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return utils::Error(fmt::format("cannot read {}", path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Tagger::Tagger(std::optional<OrtEngine> engine, std::optional<float> threshold,
               std::vector<post_processing::Tag> table)
    : engine_(std::move(engine)), threshold_(threshold), table_(std::move(table)) {}

std::optional<std::string> Tagger::tag_table_path(const std::string& model_path) {
    const fs::path model(model_path);
    std::error_code ec;
    // For "m/a.onnx" this tries "m/a.csv", then "m/tags.csv". With the error code passed in, a
    // candidate that cannot be examined counts as absent instead of throwing.
    for (const auto& candidate : {fs::path(model).replace_extension(".csv"),
                                  model.parent_path() / "tags.csv"}) {
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return std::nullopt;
}

inference::models::ModelConfig Tagger::model_config() {
    using namespace inference::pipeline;
    // The axis order {0, 2, 3, 1} moves the second axis to the end: 1 x 3 x 448 x 448 becomes 1 x
    // 448 x 448 x 3.
    return {"wd-vit-tagger-v3",
            {{image_preprocess::ResizeImageAdaptive{1.0f, 448, 448, std::nullopt, false},
              tensor::ToArray{}, tensor::Transpose{{0, 2, 3, 1}}}},
            std::nullopt,
            448,
            448};
}

Tagger Tagger::create(const std::string& model_path, std::optional<float> threshold) {
    auto table_path = tag_table_path(model_path);
    if (!table_path) {
        utils::log::warn(LOG_TARGET, "tag table not found next to {}", model_path);
        return Tagger(std::nullopt, threshold, {});
    }
    auto text = read_file(*table_path);
    // A read error is moved into the table's result type, so that one check below handles both
    // read and parse failures.
    auto table = text ? post_processing::parse_tag_table(*text)
                      : utils::Result<std::vector<post_processing::Tag>>(std::move(text).error());
    if (!table) {
        utils::log::warn(LOG_TARGET, "tag table unusable: {}", table.error().describe());
        return Tagger(std::nullopt, threshold, {});
    }
    return Tagger(OrtEngine::create(model_config(), ModelSource::path(model_path)), threshold,
                  std::move(*table));
}

utils::Result<post_processing::TagOutputs> Tagger::inference(const RgbImage& image) const {
    if (!engine_) return utils::Error("tagger model is not initialized");
    auto outputs = engine_->inference(image);
    if (!outputs) return std::move(outputs).error();
    // Takes the first two-dimensional output and reads just its first row; a 1 x 5 output passes
    // five scores. If that output has no row, or less data than one row, the search stops with the
    // error below. The span copies nothing, so outputs must live until the call returns.
    for (const auto& output : *outputs) {
        if (output.ndim() != 2) continue;
        const size_t width = size_t(output.shape[1]);
        if (output.shape[0] < 1 || output.data.size() < width) break;
        return post_processing::process_inference_results(
            std::span<const float>(output.data.data(), width), threshold_, table_);
    }
    return utils::Error("tagger model gave no score output");
}

}  // namespace tesvani::nn::tagger
