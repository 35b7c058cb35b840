#pragma once

#include <cstdint>

namespace tesvani::image_task::pool {

//! The machine's processor counts; both at least 1.
struct CpuCounts {
    std::uint32_t physical = 1;
    std::uint32_t logical = 1;
};

//! Read once from the system and kept.
CpuCounts cpu_counts();

}  // namespace tesvani::image_task::pool
