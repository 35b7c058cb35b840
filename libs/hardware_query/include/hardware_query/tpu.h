#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query::tpu {

enum class TPUVendor { Google, Intel };
enum class TPUArchitecture { V2, V3, V4, V5, EdgeTPU, Gaudi, Gaudi2, Goya };

//! One tensor processor.
struct TPUInfo {
    TPUVendor vendor = TPUVendor::Google;
    std::string name;
    TPUArchitecture architecture = TPUArchitecture::V4;
    std::optional<std::string> driver_version;
    std::optional<std::string> device_id;
    std::vector<std::string> supported_frameworks;
    std::vector<std::string> supported_precisions;
    std::map<std::string, std::string> capabilities;
    std::optional<float> peak_performance;
    std::optional<float> memory_size_gb;
    std::optional<float> bandwidth_gbps;
    std::optional<uint32_t> core_count;
    std::optional<float> power_watts;
    std::optional<uint32_t> clock_mhz;
    uint8_t form_factor = 0;  // 0 cloud, 1 Habana card, 2 USB Coral, 3 PCIe Coral

    //! Cloud TPU (TPU_NAME), Habana cards (/sys/class/accel), USB and PCIe Corals. Never fails.
    static error::Result<std::vector<TPUInfo>> query_all(const SystemAccess& system);
    //! "TensorFlow " and the version printed by "python3", nothing when the probe fails.
    static std::optional<std::string> get_tpu_driver_version(const SystemAccess& system);
};

}  // namespace tesvani::hardware_query::tpu
