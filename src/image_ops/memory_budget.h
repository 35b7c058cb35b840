#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// One memory budget for the pictures decoded at once, across every scanner and thumbnail
// worker: the size cap bounds one picture, not how many are decoded side by side, and eight
// large pictures decoded at once outgrew the memory the process may use. A decode takes its
// share before it starts and waits, in turn, until the share fits beside those in flight.
namespace tesvani::image_ops::memory_budget {

//! Bytes a decode of `pixels` pixels is counted for: the decoded samples and one converted copy.
constexpr std::uint64_t BYTES_PER_PIXEL = 6;
//! What a picture whose size cannot be read from its header (camera raw) is counted for.
constexpr std::uint64_t UNKNOWN_SIZE_BYTES = 256ull << 20;

//! The budget from its inputs: `setting_mb` (TESVANI_DECODE_MEMORY_MB) when given, else half of
//! the memory the process may use: the memory cgroup's limit when there is one, else the
//! available memory; never under 256 MiB.
std::uint64_t budget_for(std::optional<std::uint64_t> cgroup_limit, std::uint64_t available,
                         std::optional<std::uint64_t> setting_mb);

//! The smallest memory limit on the way up from the cgroups that `membership` names (version 2
//! "memory.max" under `root`, version 1 "memory.limit_in_bytes" under `root`/memory), none when
//! unlimited or unknown.
std::optional<std::uint64_t> cgroup_limit(const std::filesystem::path& root = "/sys/fs/cgroup",
                                          const std::filesystem::path& membership = "/proc/self/cgroup");

//! The budget of this process, worked out at its first use.
std::uint64_t budget();

//! The bytes the decode of the picture in `path` is counted for, from its header.
std::uint64_t estimate(const std::filesystem::path& path);

//! A share of the budget, given back when destroyed.
class Share {
public:
    Share() = default;
    explicit Share(std::uint64_t bytes) : bytes_(bytes) {}
    Share(Share&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

private:
    std::uint64_t bytes_ = 0;
};

//! Waits until `bytes` fit beside the shares held and, within the memory the process may use,
//! beside its resident size (a share that cannot fit waits until none is held), in the order
//! asked, and takes them.
Share take(std::uint64_t bytes);

//! Bytes held now, the most held at once since the last reset, and the takes waiting now.
std::uint64_t held();
std::uint64_t peak();
std::size_t waiting();

//! Sets the budget (none: works it out again at the next use) and forgets the peak; shares must
//! not be held. For tests.
void reset(std::optional<std::uint64_t> budget_bytes = std::nullopt);

}  // namespace tesvani::image_ops::memory_budget
