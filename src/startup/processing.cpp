/*
 * Chooses the analysis executor and its serial settings from the machine's memory. The size in GiB
 * becomes a tier, which drives both `auto_select` and `serial_settings`; `effective_mode` settles
 * the configured mode before `start_for` names the executor.
 */
#include "startup/processing.h"

#include <sys/sysinfo.h>

namespace tesvani::startup::processing {

std::optional<std::uint64_t> total_memory_gib() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    // `totalram` counts units of `mem_unit` bytes, so it is widened before multiplying.
    std::uint64_t bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    return bytes >> 30;
}

int memory_tier(std::uint64_t gib) {
    if (gib >= 9) return 0;
    if (gib >= 5) return 1;
    return 2;
}

config::ProcessingMode auto_select(std::uint64_t gib) {
    switch (memory_tier(gib)) {
        case 0: return config::ProcessingMode::Parallel;
        case 1: return config::ProcessingMode::Auto;
        default: return config::ProcessingMode::Serial;
    }
}

config::ProcessingMode effective_mode(std::optional<config::ProcessingMode> configured, std::uint64_t gib) {
    auto mode = configured.value_or(config::ProcessingMode::Auto);
    // Auto can remain Auto: 6 GiB is tier 1, which `start_for` then turns into Serial.
    return mode == config::ProcessingMode::Auto ? auto_select(gib) : mode;
}

config::ProcessingMode start_for(config::ProcessingMode effective) {
    return effective == config::ProcessingMode::Parallel ? config::ProcessingMode::Parallel
                                                         : config::ProcessingMode::Serial;
}

SerialSettings serial_settings(int tier) {
    static constexpr std::uint32_t value4[] = {100, 200, 500};
    static constexpr std::uint32_t value5[] = {5, 3, 2};
    // The tier indexes the tables, so it must be 0 to 2. Tier 1 gives 1536, 1, 2, 200, 3, 45, 2.
    auto t = static_cast<std::uint32_t>(tier);
    return SerialSettings{2048 - 512 * t, 1, 3 - t, value4[t], value5[t], 30 + 15 * t, 3 - t,
                          tier == 1,      tier == 2, tier != 2};
}

}  // namespace tesvani::startup::processing
