/*
 * Runs the serial processor and its task manager against a test library and checks what reaches
 * the database. The fixture builds a processor from shared models, a memory manager and a source
 * of connections, and each test chooses the memory limit and the model loaders. An image passes
 * the memory check, then the file check, and only then is it analysed and stored under its hash.
 * Loaders left empty stand for models that are not there, which must not make the analysis fail.
 */
#include "image_task/pool/serial/processor.h"

#include "database/connection.h"
#include "entry/runtime.h"
#include "image_task/pool/analysis_fixture.h"
#include "image_task/pool/serial/task_manager.h"
#include "utils/hash.h"
#include "utils/thumb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace tesvani::image_task::pool::serial::processor {
namespace {

namespace fs = std::filesystem;
using hardware_query::hardware_info::HardwareInfo;
using test::picture;
using test::SURE_FACE;

// Half of the memory is free, so the survey lets images pass and only the limit given to
// processor() decides on admission.
memory_manager::Survey roomy() {
    return [] {
        HardwareInfo info;
        info.memory.total_mb = 16384;
        info.memory.available_mb = 8192;
        return hardware_query::error::Result<HardwareInfo>(info);
    };
}

// An engine whose every call fails.
class Refusing : public nn::inference::engine::InferenceEngineTrait {
public:
    utils::Result<std::vector<float>> extract_features(const nn::RgbImage&) const override { return utils::Error("refused"); }
    utils::Result<std::vector<nn::inference::FloatArray>> inference(const nn::RgbImage&) const override {
        return utils::Error("refused");
    }
    utils::Result<std::vector<std::vector<float>>> batch_extract_features(const std::vector<nn::RgbImage>&) const override {
        return utils::Error("refused");
    }
    utils::Result<std::vector<nn::inference::FloatArray>> batch_inference(const std::vector<nn::RgbImage>&) const override {
        return utils::Error("refused");
    }
};

// Gives each test a runtime for background work and small builders for the processor's parts. The
// builders capture the fixture, so what they return must not be used after the test has ended.
class SerialProcessorTest : public test::AnalysisLibrary {
protected:
    shared_models::Spawner spawner() {
        return [this](std::function<void()> work) { runtime_.spawn_blocking(std::move(work)); };
    }
    std::function<utils::Result<database::Connection>()> pool() {
        return [this]() -> utils::Result<database::Connection> { return conn(); };
    }
    // The same limit goes to the memory manager and to the serial configuration, so the two cannot
    // disagree. Here 2048 admits images and 1024 refuses them.
    SerialProcessor processor(std::uint64_t limit, shared_models::Loaders loaders) {
        return SerialProcessor(std::make_shared<shared_models::SharedModels>(spawner(), std::move(loaders)),
                               std::make_shared<memory_manager::MemoryManager>(limit, roomy()), {limit}, pool());
    }
    // Parses the text of one database value, so the query should yield a single row.
    nlohmann::json json(const std::string& sql) { return nlohmann::json::parse(text(sql)); }

    entry::Runtime runtime_{1};
};

TEST_F(SerialProcessorTest, StoresTheSharedModelsResults) {
    install_all();
    auto serial = processor(2048, shared_models::Loaders::standard());
    const auto path = photo("faces.png", picture(640, 400, {0, 0, 255}, {{96, 72, 32, 32, SURE_FACE}, {320, 200, 32, 32, {255, 0, 0}}}));
    row("H1", path);
    // A second row with the same hash but another path, to show that one analysis serves both
    // copies.
    row("H1", "/elsewhere/copy.png", true);
    auto done = serial.process_image({path, "H1"});
    ASSERT_TRUE(done) << done.error().describe();
    // Results are written by hash, so both rows receive them, including the copy whose file was
    // never opened.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE faces = 2 AND quality > 0.5 AND colors IS NOT NULL"), 2);
    EXPECT_EQ(json("SELECT features FROM images WHERE deleted_at IS NULL").size(), 384u);
    // Faces and embeddings are kept once per hash: two rows share two faces and one embedding, not
    // four and two.
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 1);
    // A plain picture reads no text: NULL, not "".
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE ocr IS NULL"), 2);
    // The thumbnail is looked up by a hash computed from the file itself, not by the "H1" of the
    // row.
    EXPECT_TRUE(fs::exists(utils::thumb::cache_entry(cache("thumb"), *utils::hash::quick_file_hash(path), 144)));
}

TEST_F(SerialProcessorTest, AFailedExtractionStoresNoFeaturesAndMissingModelsNothing) {
    shared_models::Loaders loaders;
    // This model does load, but its engine refuses each call; the other loaders stay empty. One
    // analysis so covers both a failing and an absent model.
    loaders.feature = [] {
        return std::optional(nn::image_feature_extract::FeatureExtract(std::make_unique<Refusing>()));
    };
    auto serial = processor(2048, loaders);
    const auto path = photo("p.png", picture(64, 64, {255, 0, 0}));
    row("H1", path);
    ASSERT_TRUE(serial.process_image({path, "H1"}));
    // The columns stay NULL, which keeps "not analysed" apart from a result such as zero faces.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE features IS NULL AND faces IS NULL AND quality IS NULL"), 1);
    // Colours need no model, so they are stored all the same; a plain red picture has just one.
    EXPECT_EQ(json("SELECT colors FROM images").size(), 1u);
}

TEST_F(SerialProcessorTest, RefusesWithoutMemoryAndMissingFiles) {
    const auto path = photo("p.png", picture(64, 64, {255, 0, 0}));
    row("H1", path);
    // The file exists and the survey is roomy, so the limit of 1024 is the only reason left for
    // refusing.
    auto refused = processor(1024, {}).process_image({path, "H1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "内存使用过高，暂停处理");
    const auto gone = (photos_ / "gone.png").string();
    // With 2048 the memory check passes, and the error about the file comes through with its full
    // path.
    auto missing = processor(2048, {}).process_image({gone, "H1"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "图像文件不存在: " + gone);
    // Neither refusal may touch the row, which therefore still has no colours.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE colors IS NULL"), 1);
}

TEST_F(SerialProcessorTest, TheManagerLoadsNothingUntilWarmUpAndDrainsItsQueueWhenReleased) {
    // Declared outside the block below, so it is still there for a loader called while the queue
    // drains after the manager has gone.
    int loads = 0;
    shared_models::Loaders loaders;
    loaders.blur = [&loads] {
        ++loads;
        return std::optional<nn::blur_detector::BlurDetectorNet>();
    };
    const auto first = photo("a.png", picture(32, 32, {255, 0, 0}));
    const auto second = photo("b.png", picture(32, 32, {0, 255, 0}));
    row("A", first);
    row("B", second);
    {
        auto manager = SerialTaskManager::create({2048}, spawner(), loaders, pool());
        ASSERT_TRUE(manager);
        EXPECT_EQ(loads, 0);
        // An image offered before start() is turned down, not kept for later, so the caller has to
        // send it again.
        EXPECT_FALSE(manager->task_sender({first, "A"}));  // not started yet
        manager->start();
        // Warming up calls the loader, and it succeeds even though the loader has no model to
        // give.
        ASSERT_TRUE(manager->warmup_models());
        EXPECT_EQ(loads, 1);
        EXPECT_TRUE(manager->task_sender({first, "A"}));
        EXPECT_TRUE(manager->task_sender({second, "B"}));
    }
    // Released: the loop still analyses what was queued, then ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The work goes on in the background with no manager left to ask, so the database is polled
    // until both rows have colours or 30 seconds have passed.
    while (count("SELECT COUNT(*) FROM images WHERE colors IS NOT NULL") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE colors IS NOT NULL"), 2);
}

}  // namespace
}  // namespace tesvani::image_task::pool::serial::processor
