#pragma once

#include "nn/inference/engine/ort_inference.h"
#include "nn/tagger/post_processing.h"

#include <optional>
#include <string>
#include <vector>

namespace tesvani::nn::tagger {

//! The image tagger: a model giving one probability per tag-table row, and the table.
class Tagger {
public:
    Tagger(std::optional<inference::engine::ort_inference::OrtEngine> engine,
           std::optional<float> threshold, std::vector<post_processing::Tag> table);

    //! The tagger over a model file, with the tag table found next to it (`tag_table_path`).
    //! A missing model or table leaves the tagger without engine; every call then fails.
    static Tagger create(const std::string& model_path, std::optional<float> threshold);

    //! The tag table beside a model file: "<model stem>.csv", else "tags.csv" in its folder.
    static std::optional<std::string> tag_table_path(const std::string& model_path);

    //! The configuration the tagger model runs with ("wd-vit-tagger-v3", 448 x 448 channel last).
    static inference::models::ModelConfig model_config();

    //! The tags of one image. Read only.
    utils::Result<post_processing::TagOutputs> inference(const RgbImage& image) const;

private:
    std::optional<inference::engine::ort_inference::OrtEngine> engine_;
    std::optional<float> threshold_;
    std::vector<post_processing::Tag> table_;
};

}  // namespace tesvani::nn::tagger
