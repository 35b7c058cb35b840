/*
 * Measures system memory and decides whether one more image may be processed. Figures come from
 * the hardware survey, then from the system total, then from fixed values, so admits() has numbers
 * to judge in each case.
 */
#include "image_task/pool/serial/memory_manager.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <optional>

namespace tesvani::image_task::pool::serial::memory_manager {

std::uint64_t system_total_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes, so the product is the size in bytes.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

MemoryManager::MemoryManager(std::uint64_t memory_limit_mb, Survey survey,
                             std::function<std::uint64_t()> total_bytes)
    : memory_limit_mb_(memory_limit_mb), survey_(std::move(survey)), total_bytes_(std::move(total_bytes)) {}

MemoryInfo MemoryManager::get_system_memory_info() const {
    MemoryInfo info;
    std::optional<hardware_query::memory::MemoryInfo> memory;
    if (survey_) {
        if (auto surveyed = survey_()) memory = surveyed->memory;
    }
    if (memory) {
        info.total_mb = memory->total_mb;
        info.available_mb = memory->available_mb;
    } else if (const std::uint64_t bytes = total_bytes_ ? total_bytes_() : 0; bytes != 0) {
        info.total_mb = bytes >> 20;
        // One more shift than the total gives half: 16 GiB yields 16384 total and 8192 available,
        // a used ratio of 0.5.
        info.available_mb = bytes >> 21;
    } else {
        info.total_mb = 8192;
        info.available_mb = 4096;
    }
    if (info.total_mb != 0) {
        // The clamp keeps the unsigned subtraction from wrapping when more memory is reported
        // available than in total.
        info.used_ratio = double(info.total_mb - std::min(info.available_mb, info.total_mb)) / double(info.total_mb);
    }
    return info;
}

bool MemoryManager::admits(const MemoryInfo& info) const {
    return info.available_mb >= MIN_AVAILABLE_MB && info.used_ratio <= MAX_USED_RATIO &&
           memory_limit_mb_ > PROCESSOR_ESTIMATE_MB;
}

}  // namespace tesvani::image_task::pool::serial::memory_manager
