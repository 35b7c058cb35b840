#pragma once

#include <hardware_query/hardware_info.h>

#include <cstdint>
#include <functional>

// The serial processor's memory check before each image.
namespace tesvani::image_task::pool::serial::memory_manager {

//! The processor's own memory use, as estimated.
inline constexpr std::uint64_t PROCESSOR_ESTIMATE_MB = 1200;
//! Free memory an image needs at least.
inline constexpr std::uint64_t MIN_AVAILABLE_MB = 512;
//! Used share above which images wait.
inline constexpr double MAX_USED_RATIO = 0.9;

//! Takes one hardware survey (as `nn::utils::local_survey` does).
using Survey = std::function<hardware_query::error::Result<hardware_query::hardware_info::HardwareInfo>()>;

//! Total and available memory in MiB and the used share.
struct MemoryInfo {
    std::uint64_t total_mb = 0;
    std::uint64_t available_mb = 0;
    double used_ratio = 0;
    bool operator==(const MemoryInfo&) const = default;
};

//! The total memory in bytes from the system, 0 when unknown.
std::uint64_t system_total_bytes();

class MemoryManager {
public:
    //! `memory_limit_mb`: 2048, 1536 or 1024 by memory tier.
    explicit MemoryManager(std::uint64_t memory_limit_mb, Survey survey,
                           std::function<std::uint64_t()> total_bytes = system_total_bytes);

    //! The survey's figures; when it fails, the system total with half of it available (8192 and
    //! 4096 MiB when the system does not say). Blocking; never fails.
    MemoryInfo get_system_memory_info() const;
    //! Whether an image may be processed with these figures: at least 512 MiB available, at most
    //! 90% used, and a limit above the processor's estimate.
    bool admits(const MemoryInfo& info) const;

    std::uint64_t memory_limit_mb() const { return memory_limit_mb_; }

private:
    std::uint64_t memory_limit_mb_;
    Survey survey_;
    std::function<std::uint64_t()> total_bytes_;
};

}  // namespace tesvani::image_task::pool::serial::memory_manager
