/*
 * Checks that starting the pool stores the configured mode and gets the executor running, how
 * embedding work is divided, and how the backfill counts images. The mode test applies a
 * configuration, runs the pool and hands over an empty list to prove that the common threads
 * respond. The backfill test changes the database between starts and compares how many images each
 * start takes on. Configuration, executor and counters are shared by the process, so each step has
 * to bring them to a known state first.
 */
#include "image_task/pool/pool.h"

#include "image_task/pool/common/embedding.h"
#include "image_task/pool/mode.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "image_task/index_fixture.h"
#include "nn/model_fixtures.h"

namespace tesvani::image_task::pool {
namespace {

using config::ProcessingMode;

class ImageTaskPool : public test::Indexing {};

TEST_F(ImageTaskPool, EveryModeStoresTheConfiguredOneAndStartsTheExecutor) {
    struct Case {
        const char* name;
        std::optional<ProcessingMode> configured;
        ProcessingMode stored;
    };
    const Case cases[] = {
        {"no inference section", std::nullopt, ProcessingMode::Auto},
        {"serial", ProcessingMode::Serial, ProcessingMode::Serial},
        {"parallel", ProcessingMode::Parallel, ProcessingMode::Parallel},
        {"auto", ProcessingMode::Auto, ProcessingMode::Auto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = config::Config::defaults();
        // Without a configured value the section stays as the defaults have it, and the stored
        // mode must come out as Auto.
        if (c.configured) {
            settings.inference = config::InferenceConfig{};
            settings.inference->processing_mode = c.configured;
        }
        config::Config::apply(settings);
        // The executor may still run from the case before, so it is stopped first; otherwise
        // is_running() could hold without this run() having done anything.
        parallel::direct_cache::stop();
        pool::run();
        EXPECT_EQ(mode::get_processing_mode(), c.stored);
        // At once in serial mode; within a second through the keep-alive thread in parallel mode.
        EXPECT_TRUE(test::eventually([] { return parallel::direct_cache::is_running(); }));
        // The common threads run: a list handed over is processed.
        ASSERT_TRUE(update({}));
        // The events are read only once the preprocessing is quiet, because "end" has to be the
        // last of them.
        ASSERT_TRUE(common::preprocessing::wait_quiet(std::chrono::minutes(2)));
        EXPECT_EQ(event_names().back(), "end");
    }
    // The configuration applies to the whole process, so later tests would otherwise inherit the
    // last case's mode.
    config::Config::apply(config::Config::defaults());
}

TEST(ImageTaskPoolEmbedding, ScannersAndChunks) {
    struct Count {
        std::uint32_t physical;
        std::size_t scanners;
    };
    // The values fit 0.6 of the processors rounded to the nearest whole number: 2 gives 1.2 and so
    // 1, while 8 gives 4.8 and so 5.
    for (const auto& c : {Count{1, 1}, Count{2, 1}, Count{3, 2}, Count{4, 2}, Count{8, 5}, Count{16, 10}}) {
        EXPECT_EQ(common::embedding::scanner_count(c.physical), c.scanners) << c.physical;
    }
    using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
    // Pairs are start and length. The length is the total divided by the parts, rounded up: 10 / 4
    // gives 3, and the last chunk takes the one left over.
    EXPECT_EQ(common::embedding::split(10, 4), (Chunks{{0, 3}, {3, 3}, {6, 3}, {9, 1}}));
    EXPECT_EQ(common::embedding::split(7, 3), (Chunks{{0, 3}, {3, 3}, {6, 1}}));
    // There are never empty chunks: two items for five parts give two chunks of one.
    EXPECT_EQ(common::embedding::split(2, 5), (Chunks{{0, 1}, {1, 1}}));
    EXPECT_TRUE(common::embedding::split(0, 3).empty());
}

TEST_F(ImageTaskPool, BackfillCountsEveryImageDownAndStartsAgainAfterwards) {
    // The backfill refuses to start without a model that loads.
    nn::test::load_runtime();
    std::filesystem::create_directories(work_dir_ / "weights");
    std::filesystem::copy_file(nn::test::model_path("siglip_vision.onnx"), work_dir_ / "weights" / "image_embedding.onnx");
    common::embedding::run();
    image("A", std::nullopt, "/nowhere/a.jpg");
    image("B", std::nullopt, "/nowhere/b.jpg");
    image("B", std::nullopt, "/nowhere/b2.jpg");
    image("C", std::nullopt, "/nowhere/c.jpg");
    run("INSERT INTO embeddings (file_hash, type, vector) VALUES ('C', 'image', '[1]')");

    // Files that cannot be opened still count down, so the backfill ends.
    auto started = common::embedding::start(conn());
    ASSERT_TRUE(started);
    // Rows are counted, not hashes: A is one and B two, while C already has its embedding, which
    // makes three.
    EXPECT_EQ(*started, 3);
    ASSERT_TRUE(test::eventually([] { return common::embedding::remaining() == 0; }));

    // Nothing missing: nothing starts.
    run("INSERT INTO embeddings (file_hash, type, vector) VALUES ('A', 'image', '[1]'), ('B', 'image', '[1]')");
    EXPECT_EQ(*common::embedding::start(conn()), 0);

    // Not while an index pass has images left.
    run("DELETE FROM embeddings");
    // An open pass with three images left makes the backfill answer 0, although all four rows now
    // lack an embedding.
    image_task::status::begin_pass();
    image_task::status::count(3);
    EXPECT_EQ(*common::embedding::start(conn()), 0);
    // The three images are counted down and the pass is over before the next start, which then
    // takes on all four rows, C included.
    image_task::status::count(-3);
    image_task::status::take_counter();
    ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
    EXPECT_EQ(*common::embedding::start(conn()), 4);
    ASSERT_TRUE(test::eventually([] { return common::embedding::remaining() == 0; }));
}

}  // namespace
}  // namespace tesvani::image_task::pool
