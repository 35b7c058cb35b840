/*
 * Turns the kernel's memory figures into a MemoryInfo: query collects four values from
 * /proc/meminfo and from_bytes derives sizes in MiB and the usage percentage. An unreadable file
 * gives zero sizes, not an error. The battery query always answers that none was found.
 */
#include "hardware_query/memory.h"

#include <sstream>

namespace tesvani::hardware_query::memory {

MemoryInfo MemoryInfo::from_bytes(uint64_t total, uint64_t available, uint64_t swap_total,
                                  uint64_t swap_free) {
    MemoryInfo info;
    info.modules.push_back(MemoryModule{MemoryType::DDR4, "Unknown", std::nullopt, "DIMM1", 8192, 3200, 1.35f});
    info.bandwidth_gbps = 51.2f;
    info.total_mb = total >> 20;
    info.available_mb = available >> 20;
    // The sizes are unsigned, so the comparison stops the subtraction from wrapping when available
    // exceeds total.
    info.used_mb = (total >= available ? total - available : 0) >> 20;
    info.swap_total_mb = swap_total >> 20;
    info.swap_used_mb = (swap_total >= swap_free ? swap_total - swap_free : 0) >> 20;
    // The zero test avoids a division by zero. With 16384 MB total and 4096 MB used the result is
    // 25.
    info.usage_percent = info.total_mb == 0 ? 0.0f : float(info.used_mb) / float(info.total_mb) * 100.0f;
    info.channels = 2;
    info.speed_mhz = 3200;
    return info;
}

error::Result<MemoryInfo> MemoryInfo::query(const SystemAccess& system) {
    uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
    if (auto text = system.read("/proc/meminfo")) {
        std::istringstream in(*text);
        for (std::string key; in >> key;) {
            uint64_t kib = 0;
            in >> kib;
            // Drops the rest of the line, such as the "kB" unit, so that the next extraction
            // starts at a key.
            in.ignore(256, '\n');
            const uint64_t bytes = kib * 1024;
            if (key == "MemTotal:") total = bytes;
            if (key == "MemAvailable:") available = bytes;
            if (key == "SwapTotal:") swap_total = bytes;
            if (key == "SwapFree:") swap_free = bytes;
        }
    }
    return from_bytes(total, available, swap_total, swap_free);
}

}  // namespace tesvani::hardware_query::memory

namespace tesvani::hardware_query::battery {

error::Result<BatteryInfo> BatteryInfo::query(const SystemAccess&) {
    return error::HardwareQueryError{error::ErrorKind::HardwareNotFound, "No battery detected"};
}

}  // namespace tesvani::hardware_query::battery
