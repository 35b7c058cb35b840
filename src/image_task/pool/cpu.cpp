#include "image_task/pool/cpu.h"

#include "utils/cpus.h"
#include "utils/env.h"

#include <hardware_query/cpu.h>

#include <algorithm>

namespace tesvani::image_task::pool {
namespace {

// The machine's physical cores, for when its topology cannot be read per processor; the survey
// is slow and its answer does not change, so it runs once.
std::uint32_t surveyed_physical_cores() {
    static const std::uint32_t physical = [] {
        auto access = hardware_query::SystemAccess::local(
            [](std::string_view name) { return utils::env::get(name); }, [] { return utils::env::snapshot(); });
        auto info = hardware_query::cpu::CPUInfo::query(access);
        return info && info->physical_cores > 0 ? info->physical_cores : std::uint32_t(0);
    }();
    return physical;
}

}  // namespace

CpuCounts cpu_counts() {
    // The mask can narrow after start (a cgroup's cpuset), so it is read at each call.
    const auto allowed = static_cast<std::uint32_t>(utils::allowed_cpus());
    CpuCounts out;
    out.logical = allowed;
    if (const auto cores = utils::allowed_cores()) {
        out.physical = static_cast<std::uint32_t>(*cores);
    } else {
        const auto surveyed = surveyed_physical_cores();
        out.physical = surveyed > 0 ? std::min(surveyed, allowed) : allowed;
    }
    out.physical = std::clamp<std::uint32_t>(out.physical, 1, allowed);
    return out;
}

}  // namespace tesvani::image_task::pool
