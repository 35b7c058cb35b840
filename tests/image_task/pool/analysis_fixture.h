#pragma once

#include "image_ops/image.h"
#include "nn/model_fixtures.h"
#include "support/image_fixtures.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// A library with a work folder whose "weights" holds the chosen test models, and photos made
// for the analysis models: the test detector finds a face in a 32-pixel square of SURE red,
// the test blur model calls red pictures blurred and blue ones sharp.
namespace tesvani::test {

inline constexpr std::array<std::uint8_t, 3> SURE_FACE{80, 0, 0};

//! Fixture model file and the name it is looked up by.
inline const std::vector<std::pair<std::string, std::string>>& analysis_models() {
    static const std::vector<std::pair<std::string, std::string>> models = {
        {"yolov8n_face.onnx", "yolov8n_face.onnx"}, {"arcface.onnx", "arcface.onnx"},
        {"yunet.onnx", "yunet.onnx"},               {"image_feature.onnx", "image_feature.onnx"},
        {"blur_detector.onnx", "blur_detector.onnx"}, {"siglip_vision.onnx", "image_embedding.onnx"}};
    return models;
}

struct Block {
    std::uint32_t x, y, width, height;
    std::array<std::uint8_t, 3> colour;
};

//! An 8-bit RGB picture of one colour with coloured blocks on it.
inline image_ops::Image picture(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> ground,
                                const std::vector<Block>& blocks = {}) {
    image_ops::Image image{width, height, image_ops::PixelLayout::Rgb8,
                           std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (std::size_t i = 0; i < image.data.size(); i += 3) std::copy(ground.begin(), ground.end(), image.data.begin() + i);
    for (const auto& b : blocks) {
        for (std::uint32_t y = b.y; y < b.y + b.height; ++y) {
            for (std::uint32_t x = b.x; x < b.x + b.width; ++x) {
                std::copy(b.colour.begin(), b.colour.end(), image.data.begin() + (std::size_t(y) * width + x) * 3);
            }
        }
    }
    return image;
}

class AnalysisLibrary : public Library {
protected:
    void SetUp() override {
        nn::test::load_runtime();
        init_images();
        std::filesystem::create_directories(work_ / "weights");
        std::filesystem::create_directories(work_ / "photos");
    }

    //! Puts one fixture model into the weights folder under its looked-up name.
    void install(const std::string& fixture, const std::string& name) {
        std::filesystem::copy_file(nn::test::model_path(fixture), work_ / "weights" / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void install_all() {
        for (const auto& [fixture, name] : analysis_models()) install(fixture, name);
    }

    //! Writes the picture as a lossless PNG into the photo folder.
    std::string photo(const std::string& name, const image_ops::Image& image) {
        return write_bytes(photos_, name, encode(image, ".png")).string();
    }

    //! An image row of `path` with content hash `hash`.
    void row(const std::string& hash, const std::string& path, bool deleted = false) {
        image(hash, std::nullopt, path, std::nullopt, std::nullopt, std::nullopt, std::nullopt, deleted);
    }

    std::filesystem::path cache(const std::string& name) const { return work_ / "cache" / name; }

    TempDir work_;
    ScopedEnv env_{"TESVANI_WORK_DIR", work_.path().string()};
    TempDir photos_;
};

}  // namespace tesvani::test
