#pragma once

#include "nn/inference/engine/ort_inference.h"
#include "nn/siglip/tokenizer.h"

#include <optional>
#include <string>
#include <vector>

namespace tesvani::nn::siglip {

//! SigLIP image and text embeddings. Each side may be absent; a call that needs an absent side
//! fails every time. Read only after construction.
class Siglip {
public:
    //! Builds what the given paths allow: the text side needs both the text model and the
    //! tokenizer; the vision side needs the vision model (a failed load keeps an engine that fails
    //! every call). Never fails.
    static Siglip create(const std::optional<std::string>& text_model,
                         const std::optional<std::string>& tokenizer,
                         const std::optional<std::string>& vision_model);

    //! The vision configuration: 256 x 256, adaptive (0.75, tiling), values in [-1, 1].
    static inference::models::ModelConfig vision_config();

    //! The token ids fed to the text model: 64 per text, the first padding id replaced by 1.
    utils::Result<std::vector<int64_t>> token_ids(const std::vector<std::string>& texts) const;

    //! The n x D text embeddings, one row per text in order.
    utils::Result<inference::FloatArray> text_embedding(std::vector<std::string> texts) const;
    //! The 1 x D embedding of an image.
    utils::Result<inference::FloatArray> image_embedding(const RgbImage& image) const;

private:
    std::optional<tokenizer::Tokenizer> tokenizer_;
    std::optional<inference::engine::ort_inference::Session> text_session_;
    std::optional<inference::engine::ort_inference::OrtEngine> vision_;
};

//! The fixed token count of every text.
inline constexpr size_t TEXT_LENGTH = 64;

}  // namespace tesvani::nn::siglip
