// Ending a process while its photos are being analysed: the test program runs itself as a child
// that starts an index pass with the analysis models and returns from its test mid-analysis,
// so main returns while the scanners work. No sanitizer report and a clean exit status.
#include "image_task/index_fixture.h"
#include "image_task/pool/analysis_fixture.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/parallel/direct_cache.h"
#include "image_task/program.h"
#include "utils/env_switch.h"

#include <fmt/core.h>

#include <fstream>
#include <iterator>

namespace tesvani::image_task {
namespace {

namespace fs = std::filesystem;
namespace pre = pool::common::preprocessing;

constexpr int PHOTOS = 300;

class ExitDuringAnalysis : public test::Indexing {};

// The child: returns as soon as a scanner is analysing.
TEST_F(ExitDuringAnalysis, DISABLED_Child) {
    nn::test::load_runtime();
    fs::create_directories(work_dir_.path() / "weights");
    for (const auto& [fixture, name] : test::analysis_models()) {
        fs::copy_file(nn::test::model_path(fixture), work_dir_.path() / "weights" / name);
    }
    for (int i = 0; i < PHOTOS; ++i) jpeg(fmt::format("p{:03}.jpg", i), 320, 240, static_cast<std::uint8_t>(i));
    pre::ChunkWorkers workers(2);
    ASSERT_TRUE(pre::process_images({photos_.path().string()}, workers));
    auto analysing = [] {
        for (const auto& scanner : pool::parallel::direct_cache::task_manager().scanners()) {
            if (scanner->state() == pool::parallel::direct_cache::TaskState::Running) return true;
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(analysing));
}

TEST(ProcessExit, EndingMidAnalysisLeavesNoSanitizerReport) {
    // A few here; `bench/sanitizer_loops.sh exit` runs many.
    const int runs = utils::env::integer("TESVANI_EXIT_RUNS") > 0 ? utils::env::integer("TESVANI_EXIT_RUNS") : 3;
    test::TempDir out;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        const auto log = out.path() / fmt::format("child-{}.log", run);
        const auto pid = test::spawn_program({fs::read_symlink("/proc/self/exe").string(),
                                              "--gtest_also_run_disabled_tests",
                                              "--gtest_filter=ExitDuringAnalysis.DISABLED_Child"},
                                             {}, log);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::ifstream in(log);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
        EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos);
    }
}

}  // namespace
}  // namespace tesvani::image_task
