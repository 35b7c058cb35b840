#pragma once

#include "config/config.h"

#include <cstdint>
#include <optional>

// Which analysis executor the start-up task starts, from the settings and the machine's memory.
namespace tesvani::startup::processing {

//! Total memory in whole GiB (rounded down), none when the system does not say.
std::optional<std::uint64_t> total_memory_gib();

//! 0 for 9 GiB and more, 1 for 5 to 8 GiB, 2 under 5 GiB.
int memory_tier(std::uint64_t gib);

//! Serial under 5 GiB, Auto from 5 to 8 GiB, Parallel from 9 GiB.
config::ProcessingMode auto_select(std::uint64_t gib);

//! The configured mode (absent: Auto), with Auto replaced by `auto_select`.
config::ProcessingMode effective_mode(std::optional<config::ProcessingMode> configured, std::uint64_t gib);

//! The executor that an effective mode starts: Auto (5 to 8 GiB) starts the serial executor,
//! which has settings of its own for that memory range.
config::ProcessingMode start_for(config::ProcessingMode effective);

//! The serial executor's settings for a memory tier, in the executor's order.
struct SerialSettings {
    std::uint64_t memory_limit_mb;
    std::uint32_t value2, value3, value4, value5, value6, value7;
    bool tier_is_1, tier_is_2, tier_is_not_2;
    bool operator==(const SerialSettings&) const = default;
};
SerialSettings serial_settings(int tier);

}  // namespace tesvani::startup::processing
