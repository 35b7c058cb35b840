/*
 * Builds one snapshot of the machine by passing the same SystemAccess to each hardware query in
 * turn. Only a clock before the epoch or a failed CPU query ends the survey with an error. The
 * GPU, memory, storage, network and virtualization queries report missing data through defaults
 * instead of errors, which is why their results are dereferenced directly.
 */
#include "hardware_query/hardware_info.h"

#include <chrono>

namespace tesvani::hardware_query::hardware_info {

error::Result<HardwareInfo> HardwareInfo::query(const SystemAccess& system) {
    HardwareInfo info;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return error::HardwareQueryError{error::ErrorKind::ClockError,
                                         "Failed to get timestamp: clock is before the Unix epoch"};
    }
    info.timestamp = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    auto cpu = cpu::CPUInfo::query(system);
    if (!cpu) return cpu.error();
    info.cpu = std::move(*cpu);
    info.gpus = *gpu::GPUInfo::query_all(system);
    info.npus = *npu::NPUInfo::query_all(system);
    info.tpus = *tpu::TPUInfo::query_all(system);
    if (auto fpgas = fpga::FPGAInfo::detect_fpgas(system)) info.fpgas = std::move(*fpgas);
    info.memory = *memory::MemoryInfo::query(system);
    info.storage_devices = *storage::StorageInfo::query_all(system);
    info.network_interfaces = *network::NetworkInfo::query_all(system);
    // An error here means no battery was found, so the field simply keeps its default.
    if (auto battery = battery::BatteryInfo::query(system)) info.battery = std::move(*battery);
    info.power_profile = power::PowerProfile{};
    info.virtualization = *virtualization::VirtualizationInfo::detect(system);
    return info;
}

}  // namespace tesvani::hardware_query::hardware_info
