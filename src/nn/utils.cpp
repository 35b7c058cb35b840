/*
 * Derives GPU use and a worker count from a hardware survey, keeping the GPU answer in an
 * environment variable. max_threads asks use_gpu first and then takes its own survey, so a call
 * made while the variable is unset surveys twice.
 */
#include "nn/utils.h"

#include "utils/env.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tesvani::nn::utils {
namespace {

namespace env = tesvani::utils::env;
using hardware_query::hardware_info::HardwareInfo;

constexpr std::string_view USE_GPU = "TESVANI_USE_GPU";
constexpr uint64_t GIB = uint64_t(1) << 30;

size_t floor_count(double x) {
    // Written as a negation so that a non-number also gives 0. The next check is needed because
    // converting a double beyond the range of size_t is undefined.
    if (!(x > 0)) return 0;
    if (x >= double(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
    return size_t(std::floor(x));
}

}  // namespace

Survey local_survey() {
    return [] {
        auto access = hardware_query::SystemAccess::local(
            [](std::string_view name) { return env::get(name); }, [] { return env::snapshot(); });
        return HardwareInfo::query(access);
    };
}

bool use_gpu(const Survey& survey) {
    if (auto value = env::get(USE_GPU)) return *value != "false";
    auto info = survey();
    if (!info) return false;
    uint64_t total = 0;
    for (const auto& gpu : info->gpus) {
        const double gb = gpu.memory_gb();
        // Each GPU is cut to whole GB before adding: 1.9 and 1.5 count as 2 and pass, a single 1.9
        // counts as 1 and does not.
        total += (gb > 0 ? uint64_t(gb) : 0) * GIB;
    }
    const bool answer = total > GIB;
    env::set(USE_GPU, answer ? "true" : "false");
    return answer;
}

bool use_gpu() { return use_gpu(local_survey()); }

size_t max_threads(const Survey& survey) {
    const bool gpu = use_gpu(survey);
    auto info = survey();
    if (!info) return 1;
    double x = 0;
    if (gpu) {
        double sum = 0;
        for (const auto& g : info->gpus) sum += g.memory_gb();
        x = sum * 0.8 * 0.5;
    } else {
        const double available = double(info->memory.available_mb) / 1024.0;
        // Without an available figure a quarter of the total is used: 16384 MB gives 4.
        x = available > 0 ? available * 0.5 : (double(info->memory.total_mb) / 1024.0 * 0.5) * 0.5;
    }
    return std::max<size_t>(1, floor_count(x));
}

size_t max_threads() { return max_threads(local_survey()); }

}  // namespace tesvani::nn::utils
