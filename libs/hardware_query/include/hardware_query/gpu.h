#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query::gpu {

enum class GPUVendorKind { NVIDIA, AMD, Intel, Apple, Other };

//! The GPU vendor; `other` holds the text of `Other`.
struct GPUVendor {
    GPUVendorKind kind = GPUVendorKind::Other;
    std::string other;
    bool operator==(const GPUVendor&) const = default;
};

//! One GPU.
struct GPUInfo {
    GPUVendor vendor;
    std::string name;
    std::optional<std::string> memory_type;
    std::optional<std::string> compute_capability;
    std::optional<std::string> driver_version;
    std::optional<std::string> vbios_version;
    std::optional<float> utilization_percent;
    std::optional<float> temperature_celsius;
    std::optional<float> power_draw_watts;
    std::optional<float> power_limit_watts;
    uint64_t memory_mb = 0;

    //! The GPUs NVML lists, merged; the placeholder entry when there is none. Never fails.
    static error::Result<std::vector<GPUInfo>> query_all(const SystemAccess& system);
    //! The entry standing for an unknown GPU: "Unknown GPU", 1024 MiB.
    static GPUInfo placeholder();
    //! Memory in GiB rounded to one decimal.
    double memory_gb() const;
};

//! Merges NVIDIA devices whose names agree on containing "RTX" into the first of them, which
//! takes the later one's capability and readings; the placeholder when nothing is left.
std::vector<GPUInfo> merge_devices(const std::vector<GPUInfo>& nvidia);

}  // namespace tesvani::hardware_query::gpu
