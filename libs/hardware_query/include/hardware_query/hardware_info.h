#pragma once

#include "hardware_query/cpu.h"
#include "hardware_query/error.h"
#include "hardware_query/fpga.h"
#include "hardware_query/gpu.h"
#include "hardware_query/memory.h"
#include "hardware_query/network.h"
#include "hardware_query/npu.h"
#include "hardware_query/system.h"
#include "hardware_query/tpu.h"
#include "hardware_query/virtualization.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query {

namespace arm {
//! Facts of ARM boards; the survey never fills them.
struct ARMHardwareInfo {
    std::string board;
};
}  // namespace arm

namespace thermal {
struct ThermalSensor {
    std::string name;
    float temperature_celsius = 0;
};
struct FanInfo {
    std::string name;
    uint32_t speed_rpm = 0;
};
//! Thermal readings; the survey leaves them empty.
struct ThermalInfo {
    std::vector<ThermalSensor> sensors;
    std::vector<FanInfo> fans;
    std::optional<float> max_temperature_celsius;
    bool throttling = false;
};
}  // namespace thermal

namespace pci {
struct PCIDevice {
    std::string vendor_id;
    std::string device_id;
    std::string name;
};
}  // namespace pci

namespace usb {
struct USBDevice {
    std::string vendor_id;
    std::string product_id;
    std::string name;
};
}  // namespace usb

namespace power {
enum class PowerState { Balanced, PowerSaver, Performance };
//! The power profile; the survey reports it present and empty.
struct PowerProfile {
    std::vector<std::string> available_profiles;
    PowerState state = PowerState::Balanced;
    std::optional<float> power_draw_watts;
};
}  // namespace power

namespace hardware_info {

//! One snapshot of the machine's hardware; owns all its parts.
struct HardwareInfo {
    uint64_t timestamp = 0;
    cpu::CPUInfo cpu;
    std::vector<gpu::GPUInfo> gpus;
    std::vector<npu::NPUInfo> npus;
    std::vector<tpu::TPUInfo> tpus;
    std::optional<arm::ARMHardwareInfo> arm_hardware;
    std::vector<fpga::FPGAInfo> fpgas;
    memory::MemoryInfo memory;
    std::vector<storage::StorageInfo> storage_devices;
    std::vector<network::NetworkInfo> network_interfaces;
    std::optional<battery::BatteryInfo> battery;
    thermal::ThermalInfo thermal;
    std::vector<pci::PCIDevice> pci_devices;
    std::vector<usb::USBDevice> usb_devices;
    std::optional<power::PowerProfile> power_profile;
    virtualization::VirtualizationInfo virtualization;

    //! Takes fresh readings; blocks while files are read and probes run. Fails only when the
    //! clock is before the epoch or no processor is listed.
    static error::Result<HardwareInfo> query(const SystemAccess& system);
};

}  // namespace hardware_info
}  // namespace tesvani::hardware_query
