/*
 * Checks how the program decides whether to use the GPU and how many workers to run. Both answers
 * come from a survey of the hardware, which the tests replace with invented machines that count
 * how often they are asked. The decision is stored in the TESVANI_USE_GPU environment variable,
 * and once that is set it is taken from there without a new survey. The variable is therefore
 * state shared by the whole process, and it has to be cleared between tests and between cases.
 */
#include "nn/utils.h"

#include "utils/env.h"

#include <gtest/gtest.h>

namespace tesvani::nn::utils {
namespace {

namespace env = tesvani::utils::env;
using hardware_query::error::HardwareQueryError;
using hardware_query::gpu::GPUInfo;
using hardware_query::hardware_info::HardwareInfo;

class NnUtils : public testing::Test {
protected:
    void SetUp() override { env::remove("TESVANI_USE_GPU"); }
    void TearDown() override { env::remove("TESVANI_USE_GPU"); }

    // A survey of a machine with these GPU sizes (none: the placeholder) and memory figures.
    Survey machine(std::vector<uint64_t> gpu_mb, uint64_t available_mb, uint64_t total_mb = 65536) {
        // The sizes are captured by copy because the returned function outlives the parameters.
        // The fixture is captured by pointer so that calls add to its counter.
        return [=, this] {
            ++surveys_;
            HardwareInfo info;
            for (auto mb : gpu_mb) {
                GPUInfo gpu;
                gpu.vendor = {hardware_query::gpu::GPUVendorKind::NVIDIA, {}};
                gpu.memory_mb = mb;
                info.gpus.push_back(gpu);
            }
            if (info.gpus.empty()) info.gpus.push_back(GPUInfo::placeholder());
            info.memory.available_mb = available_mb;
            info.memory.total_mb = total_mb;
            return hardware_query::error::Result<HardwareInfo>(info);
        };
    }
    Survey failing() {
        return [this] {
            ++surveys_;
            return hardware_query::error::Result<HardwareInfo>(
                HardwareQueryError{hardware_query::error::ErrorKind::SystemInfoUnavailable, "No CPU information available"});
        };
    }

    int surveys_ = 0;
};

TEST_F(NnUtils, WorkersPerMemoryTier) {
    struct Case {
        const char* name;
        std::vector<uint64_t> gpus;
        uint64_t available, total;
        bool gpu;
        size_t workers;
    };
    // The GPU rows fit 0.4 workers per GB, rounded down and at least 1: 8 x 0.4 = 3.2 gives 3, 24
    // x 0.4 = 9.6 gives 9, and 2 x 0.4 = 0.8 gives 1. The rows without a GPU fit half the free
    // GiB, so 16 gives 8 and 1000 MiB gives 1. When nothing is reported free the total is used
    // instead, and 8192 gives 2.
    const Case cases[] = {
        {"8 GB GPU", {8192}, 1000, 1000, true, 3},
        {"24 GB GPU", {24576}, 1000, 1000, true, 9},
        {"6 GB GPU", {6144}, 1000, 1000, true, 2},
        {"2 GB GPU", {2048}, 1000, 1000, true, 1},
        {"1.9 GB GPU is not used", {1945}, 16384, 16384, false, 8},
        {"no GPU, 16 GiB free", {}, 16384, 32768, false, 8},
        {"no GPU, 1000 MiB free", {}, 1000, 32768, false, 1},
        {"no GPU, nothing free", {}, 0, 8192, false, 2},
        {"no GPU, 64 GiB free", {}, 65536, 65536, false, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its answer in the variable, and that would decide this case
        // before its machine was surveyed.
        env::remove("TESVANI_USE_GPU");
        const Survey survey = machine(c.gpus, c.available, c.total);
        EXPECT_EQ(use_gpu(survey), c.gpu);
        EXPECT_EQ(env::get("TESVANI_USE_GPU"), c.gpu ? "true" : "false");
        EXPECT_EQ(max_threads(survey), c.workers);
    }
}

TEST_F(NnUtils, SettingDecidesWithoutSurvey) {
    const std::pair<const char*, bool> cases[] = {{"false", false}, {"true", true}, {"1", true}, {"", true}};
    for (auto [value, expected] : cases) {
        env::set("TESVANI_USE_GPU", value);
        surveys_ = 0;
        EXPECT_EQ(use_gpu(machine({8192}, 1000)), expected) << value;
        EXPECT_EQ(surveys_, 0);
        // The setting stays as the user wrote it; "1" is not rewritten as "true".
        EXPECT_EQ(env::get("TESVANI_USE_GPU"), value);
    }
    // Forced on a machine with only the placeholder: floor(1.0 x 0.4) = 0 workers, so 1.
    env::set("TESVANI_USE_GPU", "true");
    // By the free memory alone this machine would get 32 workers, so the answer 1 shows that the
    // forced setting selects the GPU rule.
    EXPECT_EQ(max_threads(machine({}, 65536)), 1u);
}

TEST_F(NnUtils, FirstAnswerIsKeptForTheProcess) {
    EXPECT_FALSE(use_gpu(machine({}, 1000)));
    surveys_ = 0;
    // This machine would answer true if it were surveyed. The stored false from the first call
    // wins.
    EXPECT_FALSE(use_gpu(machine({24576}, 1000)));
    EXPECT_EQ(surveys_, 0);
}

TEST_F(NnUtils, FailedSurveyAnswersFalseAndOneWorker) {
    EXPECT_FALSE(use_gpu(failing()));
    // A failed survey stores nothing, so its false is not mistaken for a decision and a later call
    // can survey again.
    EXPECT_EQ(env::get("TESVANI_USE_GPU"), std::nullopt);
    EXPECT_EQ(max_threads(failing()), 1u);
    EXPECT_EQ(env::get("TESVANI_USE_GPU"), std::nullopt);
}

TEST_F(NnUtils, LocalSurveyRuns) {
    // The real machine: whatever it has, the answers stay in range.
    EXPECT_GE(max_threads(), 1u);
    EXPECT_TRUE(env::get("TESVANI_USE_GPU").has_value());
}

}  // namespace
}  // namespace tesvani::nn::utils
