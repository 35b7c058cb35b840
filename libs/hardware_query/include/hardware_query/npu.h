#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query::npu {

enum class NPUVendor { Intel, Qualcomm, Apple, Other };
enum class NPUArchitecture { IntelNCS, IntelGNA, Other };

//! One neural processing unit.
struct NPUInfo {
    NPUVendor vendor = NPUVendor::Intel;
    std::string name;
    NPUArchitecture architecture = NPUArchitecture::IntelNCS;
    std::optional<std::string> driver_version;
    std::optional<std::string> device_id;
    std::vector<std::string> supported_frameworks;
    std::map<std::string, std::string> capabilities;
    std::optional<float> peak_performance;
    std::optional<float> power_watts;
    std::optional<uint32_t> clock_mhz;
    uint8_t form_factor = 0;  // 0 integrated, 2 USB stick

    //! Neural Compute Sticks listed by "lsusb", then the Gaussian Neural Accelerator. Never fails.
    static error::Result<std::vector<NPUInfo>> query_all(const SystemAccess& system);
    //! The OpenVINO version printed by "python3", nothing when the probe fails.
    static std::optional<std::string> get_intel_ncs_driver_version(const SystemAccess& system);
};

}  // namespace tesvani::hardware_query::npu
