#pragma once

#include "database/items/faces.h"
#include "image_task/pool/file_image.h"
#include "image_task/pool/serial/memory_manager.h"
#include "image_task/pool/serial/shared_models.h"
#include "utils/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The serial executor's analysis of one image with the shared models: the same results as the
// parallel analysis, with every model failure a warning and no time limit.
namespace tesvani::image_task::pool::serial::processor {

//! The serial executor's set-up.
struct SerialConfig {
    //! 2048, 1536 or 1024 MiB by memory tier.
    std::uint64_t memory_limit_mb = 2048;
};

//! What the models found in one image. A model without weights or one that failed leaves
//! `*_ran` false and its columns untouched.
struct ModelResults {
    std::vector<nn::face::Face> faces;
    bool face_ran = false;
    std::optional<std::vector<float>> features;
    bool feature_ran = false;
    std::optional<std::vector<float>> embedding;
    std::optional<double> quality;
    bool blur_ran = false;
    std::optional<std::string> text;
    bool ocr_ran = false;
    std::vector<std::string> colors;
};

class SerialProcessor {
public:
    SerialProcessor(std::shared_ptr<shared_models::SharedModels> models,
                    std::shared_ptr<memory_manager::MemoryManager> memory, SerialConfig config,
                    std::function<utils::Result<database::Connection>()> connection = {});

    //! Memory check, existence check, then the analysis. Fails with "内存使用过高，暂停处理",
    //! "图像文件不存在: {}" or the analysis's error. Blocking.
    utils::Result<void> process_image(const FileImage& image);
    //! Decodes, analyses, stores and makes the thumbnail.
    utils::Result<void> process_image_internal(const FileImage& image);
    //! Runs the five models on the picture; their failures are warnings.
    ModelResults execute_ai_tasks(const image_ops::Image& image);
    //! Writes the results for every row of the content hash in one transaction.
    utils::Result<void> save_processing_results(ModelResults results, const std::string& file_hash,
                                                const std::string& rgba_hash);
    //! The face rows, crops written first (as the parallel analysis does).
    std::vector<database::items::faces::Face> convert_faces_to_documents(std::vector<nn::face::Face> faces,
                                                                         const std::string& file_hash,
                                                                         const std::string& rgba_hash);
    //! Loads and runs each shared model once.
    utils::Result<void> warmup();

    const std::shared_ptr<shared_models::SharedModels>& shared_models() const { return models_; }

private:
    std::shared_ptr<shared_models::SharedModels> models_;
    //! Guards the memory check.
    std::mutex memory_mutex_;
    std::shared_ptr<memory_manager::MemoryManager> memory_;
    SerialConfig config_;
    std::function<utils::Result<database::Connection>()> connection_;
};

}  // namespace tesvani::image_task::pool::serial::processor
