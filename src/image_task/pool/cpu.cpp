#include "image_task/pool/cpu.h"

#include "utils/env.h"

#include <hardware_query/cpu.h>

#include <algorithm>
#include <thread>

namespace tesvani::image_task::pool {

CpuCounts cpu_counts() {
    static const CpuCounts counts = [] {
        CpuCounts out;
        const auto logical = std::max(1u, std::thread::hardware_concurrency());
        out.logical = logical;
        out.physical = logical;
        auto access = hardware_query::SystemAccess::local(
            [](std::string_view name) { return utils::env::get(name); }, [] { return utils::env::snapshot(); });
        if (auto info = hardware_query::cpu::CPUInfo::query(access); info) {
            if (info->physical_cores > 0) out.physical = info->physical_cores;
            if (info->logical_cores > 0) out.logical = info->logical_cores;
        }
        return out;
    }();
    return counts;
}

}  // namespace tesvani::image_task::pool
