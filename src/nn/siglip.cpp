/*
 * Turns texts and images into embeddings by running the models that create managed to load. A text
 * goes through the tokenizer into a row of 64 ids and then through the text session, while an
 * image goes straight to the vision engine. Both embedding calls scan the model outputs and hand
 * back the first one with two dimensions. Failures while loading the text side are logged, and the
 * error result appears only when an embedding is asked for.
 */
#include "nn/siglip.h"

#include "nn/model_registry.h"
#include "utils/log.h"

namespace tesvani::nn::siglip {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::nn::siglip";
// Shared by a missing tokenizer and a missing session, so the message alone does not tell which of
// them is absent.
constexpr const char* TEXT_NOT_INITIALISED = "text_embedding is not initialized";

using inference::FloatArray;
using inference::engine::ort_inference::InputTensor;
using inference::engine::ort_inference::ModelSource;
using inference::engine::ort_inference::OrtEngine;

}  // namespace

inference::models::ModelConfig Siglip::vision_config() {
    using namespace inference::pipeline;
    return {"siglip-base-patch16-256-multilingual",
            {{image_preprocess::ResizeImageAdaptive{0.75f, 256, 256, std::nullopt, true},
              tensor::ToArray{}, tensor::Normalization{{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, true},
              tensor::ToTensor{}}},
            std::nullopt,
            256,
            256};
}

Siglip Siglip::create(const std::optional<std::string>& text_model,
                      const std::optional<std::string>& tokenizer,
                      const std::optional<std::string>& vision_model) {
    Siglip siglip;
    // Session and tokenizer load independently: if just the tokenizer loads, token_ids works while
    // text_embedding still fails.
    if (text_model && tokenizer) {
        auto session = OrtEngine::load(ModelSource::path(*text_model));
        if (session) {
            siglip.text_session_ = std::move(*session);
        } else {
            utils::log::warn(LOG_TARGET, "text model not loaded: {}", session.error().describe());
        }
        auto parsed = tokenizer::Tokenizer::from_file(*tokenizer);
        // A null pointer reports success; otherwise the pointer refers into parsed, which lives
        // only until the end of this block.
        model_registry::note_load(*tokenizer, parsed ? nullptr : &parsed.error());
        if (parsed) {
            // Padding and truncation share one length, which gives the fixed row size token_ids
            // checks for: 5 ids gain 59 zeros, and 70 ids are cut to 64.
            parsed->set_padding(TEXT_LENGTH, 0);
            parsed->add_tokens({"<bos>", "<eos>", "<pad>", "<unk>"});
            parsed->set_truncation(TEXT_LENGTH);
            siglip.tokenizer_ = std::move(*parsed);
        } else {
            utils::log::warn(LOG_TARGET, "tokenizer not loaded: {}", parsed.error().describe());
        }
    }
    if (vision_model) siglip.vision_ = OrtEngine::create(vision_config(), ModelSource::path(*vision_model));
    return siglip;
}

utils::Result<std::vector<int64_t>> Siglip::token_ids(const std::vector<std::string>& texts) const {
    if (!tokenizer_) return utils::Error(TEXT_NOT_INITIALISED);
    auto rows = tokenizer_->encode_batch(texts);
    if (!rows) return utils::Error("tokenize error: " + rows.error().describe());
    std::vector<int64_t> ids;
    ids.reserve(texts.size() * TEXT_LENGTH);
    for (const auto& row : *rows) {
        if (row.size() != TEXT_LENGTH) return utils::Error("tokenize error: encoding is not 64 ids long");
        // Rows are appended to one flat buffer, so the search for a zero has to begin at this
        // row's own start and not in an earlier text.
        const size_t start = ids.size();
        ids.insert(ids.end(), row.begin(), row.end());
        // The first padding position carries 1, the marker the text model expects after a text.
        auto first_zero = std::find(ids.begin() + long(start), ids.end(), 0);
        // A row with no zero in it, such as a text whose nonzero ids fill all 64 places, is left
        // unmarked.
        if (first_zero != ids.end()) *first_zero = 1;
    }
    return ids;
}

utils::Result<FloatArray> Siglip::text_embedding(std::vector<std::string> texts) const {
    auto ids = token_ids(texts);
    if (!ids) return std::move(ids).error();
    if (!text_session_) return utils::Error(TEXT_NOT_INITIALISED);
    const auto& inputs = text_session_->input_names();
    const auto& outputs = text_session_->output_names();
    if (inputs.empty() || outputs.empty()) return utils::Error("text model declares no input or no output");
    std::vector<std::string> request = outputs;
    request.push_back(outputs.front());
    auto results = text_session_->run(
        {InputTensor::int64s(inputs.front(), {int64_t(texts.size()), int64_t(TEXT_LENGTH)}, *ids)}, request);
    if (!results) return std::move(results).error();
    // Absent results and those of another rank are passed over, so the order of the results
    // decides which 2-D output wins.
    for (auto& result : *results) {
        if (result && result->ndim() == 2) return std::move(*result);
    }
    return utils::Error("text_embedding extract features failed");
}

utils::Result<FloatArray> Siglip::image_embedding(const RgbImage& image) const {
    if (!vision_) return utils::Error("image_embedding is not initialized");
    auto outputs = vision_->inference(image);
    if (!outputs) return std::move(outputs).error();
    for (auto& output : *outputs) {
        if (output.ndim() == 2) return std::move(output);
    }
    return utils::Error("no embedding output found in the image model");
}

}  // namespace tesvani::nn::siglip
