#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query::memory {

enum class MemoryType { DDR3, DDR4, DDR5, LPDDR4, LPDDR5, Unknown };

//! One memory module (the survey reports one fixed entry).
struct MemoryModule {
    MemoryType memory_type = MemoryType::DDR4;
    std::string manufacturer;
    std::optional<std::string> part_number;
    std::string location;
    uint64_t size_mb = 0;
    uint32_t speed_mhz = 0;
    std::optional<float> voltage;
};

//! The system memory, in MiB.
struct MemoryInfo {
    std::vector<MemoryModule> modules;
    std::optional<float> bandwidth_gbps;
    uint64_t total_mb = 0;
    uint64_t available_mb = 0;
    uint64_t used_mb = 0;
    uint64_t swap_total_mb = 0;
    uint64_t swap_used_mb = 0;
    float usage_percent = 0;
    uint32_t channels = 0;
    uint32_t speed_mhz = 0;

    //! Reads /proc/meminfo; never fails (unreadable figures count as 0).
    static error::Result<MemoryInfo> query(const SystemAccess& system);
    //! The record for the given byte counts.
    static MemoryInfo from_bytes(uint64_t total, uint64_t available, uint64_t swap_total, uint64_t swap_free);
};

}  // namespace tesvani::hardware_query::memory

namespace tesvani::hardware_query::battery {

//! Battery facts; no query fills them.
struct BatteryInfo {
    std::optional<float> charge_percent;

    //! Always fails with HardwareNotFound, "No battery detected".
    static error::Result<BatteryInfo> query(const SystemAccess& system);
};

}  // namespace tesvani::hardware_query::battery
