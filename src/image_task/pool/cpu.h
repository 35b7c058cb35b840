#pragma once

#include <cstdint>

namespace tesvani::image_task::pool {

//! The processor counts of what the program may run on; both at least 1.
struct CpuCounts {
    std::uint32_t physical = 1;
    std::uint32_t logical = 1;
};

//! The calling thread's allowed processors (its affinity mask: `taskset`, a cgroup's cpuset) and
//! the physical cores they sit on. Read at each call.
CpuCounts cpu_counts();

}  // namespace tesvani::image_task::pool
