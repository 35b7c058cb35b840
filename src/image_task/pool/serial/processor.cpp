/*
 * Analyses one image at a time from admission to stored rows. process_image() checks memory, the
 * file and the crash guard, then process_image_internal() decodes the picture once and uses it for
 * the hash, the models, the colours and the thumbnail. Model failures travel as unset flags in
 * ModelResults, and save_processing_results() turns the flags into the columns it writes in one
 * transaction. Decoding and saving errors go back to the caller.
 */
#include "image_task/pool/serial/processor.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/embeddings.h"
#include "image_ops/hash.h"
#include "image_ops/open.h"
#include "image_task/pool/colors.h"
#include "image_ops/memory_budget.h"
#include "image_task/pool/crash_guard.h"
#include "image_task/pool/parallel/data_processing.h"
#include "utils/log.h"
#include "utils/thumb.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <system_error>

namespace tesvani::image_task::pool::serial::processor {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::pool::serial::processor";

}  // namespace

SerialProcessor::SerialProcessor(std::shared_ptr<shared_models::SharedModels> models,
                                 std::shared_ptr<memory_manager::MemoryManager> memory, SerialConfig config,
                                 std::function<utils::Result<database::Connection>()> connection)
    : models_(std::move(models)), memory_(std::move(memory)), config_(config), connection_(std::move(connection)) {}

utils::Result<void> SerialProcessor::process_image(const FileImage& image) {
    utils::log::debug(LOG_TARGET, "开始串行处理图像: {}", image.path);
    bool admitted = false;
    {
        // The lock covers only the survey and its verdict, so checks run one after another while
        // the analysis itself is not held up by it.
        std::lock_guard lock(memory_mutex_);
        admitted = memory_->admits(memory_->get_system_memory_info());
    }
    if (!admitted) {
        utils::log::warn(LOG_TARGET, "内存使用过高，暂停处理图像: {}", image.path);
        return utils::Error("内存使用过高，暂停处理");
    }
    std::error_code ec;
    (void)std::filesystem::status(image.path, ec);
    // The error code is set for a missing file and also for other failures, such as a folder that
    // may not be searched; all of them get the same message.
    if (ec) {
        utils::log::warn(LOG_TARGET, "图像文件不存在: {}", image.path);
        return utils::Error(fmt::format("图像文件不存在: {}", image.path));
    }
    // Asked before begin(), so a refused image is never marked as started.
    if (crash_guard::is_refused(image.path)) {
        return utils::Error(fmt::format("skipped {}: its analysis ended the program before", image.path));
    }
    crash_guard::begin(image.path);
    // The share is taken before decoding and covers everything up to the thumbnail. The optional
    // allows it to be given back explicitly before end(), and a returned error passes through both
    // steps too.
    std::optional<image_ops::memory_budget::Share> share;
    share.emplace(image_ops::memory_budget::take(image_ops::memory_budget::estimate(image.path)));
    auto done = process_image_internal(image);
    share.reset();
    crash_guard::end();
    if (!done) utils::log::error(LOG_TARGET, "处理图像失败: {} - {}", image.path, done.error().message());
    return done;
}

utils::Result<void> SerialProcessor::process_image_internal(const FileImage& image) {
    auto decoded = image_ops::image_open(image.path);
    if (!decoded) return utils::Error(fmt::format("打开图片失败 {}: {}", image.path, decoded.error().message()));
    // This hash comes from the decoded picture, unlike image.file_hash, which selects the rows to
    // update.
    const std::string rgba_hash = image_ops::image_hash(*decoded);
    ModelResults results = execute_ai_tasks(*decoded);
    results.colors = colors::image_colors(*decoded);
    // A failed save ends here, so no thumbnail is made for results that were not stored.
    if (auto saved = save_processing_results(std::move(results), image.file_hash, rgba_hash); !saved) return saved;
    // The results are already committed at this point, so a thumbnail failure is logged and the
    // image still counts as done.
    if (auto thumb = utils::thumb::thumbnail_image(image.path, 144, *decoded); !thumb) {
        utils::log::warn(LOG_TARGET, "创建缩略图失败 {}: {}", image.path, thumb.error().describe());
    }
    utils::log::debug(LOG_TARGET, "成功处理图像: {}", image.path);
    return utils::ok();
}

// Runs the models one after another, each step independent of the others: a failure in one leaves
// its fields at their defaults and the next still runs.
ModelResults SerialProcessor::execute_ai_tasks(const image_ops::Image& image) {
    ModelResults results;
    // A guard that cannot be had (loading failed) or a model without weights skips its step;
    // the missing model was logged once when it was looked up. A step counts as run only when
    // it gave a result: a failed one leaves its stored column as it is.
    if (auto guard = models_->get_face_extractor(); guard && guard->available()) {
        if (auto faces = guard->face_detect_with_image(image)) {
            // Only the faces are kept; the image returned beside them is dropped.
            results.faces = std::move(faces->first);
            results.face_ran = true;
        } else {
            utils::log::warn(LOG_TARGET, "人脸检测失败: {}", faces.error().message());
        }
    }
    if (auto guard = models_->get_feature_extractor(); guard && guard->available()) {
        if (auto features = guard->extract_features(image)) {
            results.features = std::move(*features);
            results.feature_ran = true;
        } else {
            utils::log::warn(LOG_TARGET, "特征提取失败: {}", features.error().message());
        }
    }
    if (auto guard = models_->get_clip(); guard && guard->available()) {
        if (auto embedding = guard->image_embedding(image)) {
            // There is no flag for this step: an unset optional already tells the save to skip the
            // embedding.
            results.embedding = std::move(*embedding);
        } else {
            utils::log::warn(LOG_TARGET, "CLIP嵌入失败: {}", embedding.error().message());
        }
    }
    if (auto guard = models_->get_blur_detector(); guard && guard->available()) {
        if (auto verdict = guard->is_blur(image)) {
            // The sign carries the verdict and the size carries the score: (true, 0.75) is stored
            // as -0.75 and (false, 0.75) as 0.75.
            results.quality = double(verdict->first ? -verdict->second : verdict->second);
            results.blur_ran = true;
        } else {
            utils::log::warn(LOG_TARGET, "模糊检测失败: {}", verdict.error().message());
        }
    }
    if (auto guard = models_->get_ocr(); guard && guard->available()) {
        if (auto text = guard->inference(image)) {
            results.text = std::move(*text);
            // Set even when the text is an empty optional, which is how the guard reports blank
            // text. The OCR column is then still written, unlike after a failure.
            results.ocr_ran = true;
        } else {
            utils::log::warn(LOG_TARGET, "OCR识别失败: {}", text.error().message());
        }
    }
    return results;
}

std::vector<database::items::faces::Face> SerialProcessor::convert_faces_to_documents(
    std::vector<nn::face::Face> faces, const std::string& file_hash, const std::string& rgba_hash) {
    return parallel::data_processing::faces_convert(std::move(faces), file_hash, rgba_hash, LOG_TARGET);
}

utils::Result<void> SerialProcessor::save_processing_results(ModelResults results, const std::string& file_hash,
                                                             const std::string& rgba_hash) {
    // A connection source given to the constructor takes precedence over the program's writeable
    // database.
    auto pool = connection_ ? connection_() : database::writeable();
    if (!pool) return utils::Error(fmt::format("获取数据库连接失败: {}", pool.error().message()));
    auto tx = pool->begin();
    if (!tx) return utils::Error(fmt::format("开始事务失败: {}", tx.error().message()));
    if (results.embedding && !results.embedding->empty()) {
        auto inserted = database::items::embeddings::Embedding::insert(*tx, file_hash, std::move(*results.embedding));
        // A failed embedding insert is logged and the transaction goes on, so the other results
        // can still be stored.
        if (!inserted) utils::log::error(LOG_TARGET, "保存图片嵌入失败: {}", inserted.error().describe());
    }
    auto records = convert_faces_to_documents(std::move(results.faces), file_hash, rgba_hash);
    // Counted before the records are moved into create_many(), after which the vector's size could
    // no longer be relied on.
    const std::size_t face_count = records.size();
    if (results.face_ran && !records.empty()) {
        (void)database::items::faces::Face::create_many(std::move(records), *tx);
    }

    parallel::data_processing::ImageColumns columns;
    if (results.feature_ran && results.features) {
        columns.features = database::Value(database::items::embeddings::vector_to_json(*results.features).dump());
    }
    // A run that found no face stores 0, while a detector that did not run leaves the column
    // unset, so the two cases stay distinct.
    if (results.face_ran) columns.faces = std::int64_t(face_count);
    if (results.ocr_ran) columns.ocr = database::Value(results.text);
    if (results.blur_ran) columns.quality = database::Value(results.quality);
    // Colours and the picture hash do not depend on a model, so they are set on each save.
    columns.colors = nlohmann::json(results.colors).dump();
    columns.rgba_hash = rgba_hash;
    // Returning here skips the commit, so the face rows and the embedding written above are not
    // committed without their image columns.
    if (auto updated = parallel::data_processing::update_images(*tx, file_hash, std::move(columns)); !updated) {
        return updated;
    }
    if (auto committed = tx->commit(); !committed) {
        return utils::Error(fmt::format("提交事务失败: {}", committed.error().message()));
    }
    return utils::ok();
}

// Fails only when loading the models or getting a guard fails; poor results on the test picture do
// not count.
utils::Result<void> SerialProcessor::warmup() {
    utils::log::info(LOG_TARGET, "开始预热串行处理模型...");
    if (auto warmed = models_->warmup_models(); !warmed) return warmed;
    utils::log::info(LOG_TARGET, "串行处理模型预热完成");
    return utils::ok();
}

}  // namespace tesvani::image_task::pool::serial::processor
