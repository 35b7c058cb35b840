/*
 * Checks when serial processing admits an image and which memory tier a machine gets. Fixed
 * surveys replace the hardware query and a fixed byte count replaces the system total, so results
 * do not depend on the machine running the tests. A survey that succeeds decides by its own
 * figures, and one that fails leaves the decision to the byte count. The tier then sets the memory
 * limit that admission depends on.
 */
#include "image_task/pool/serial/memory_manager.h"
#include "image_task/pool/serial/task_manager.h"

#include <gtest/gtest.h>

namespace tesvani::image_task::pool::serial {
namespace {

using hardware_query::hardware_info::HardwareInfo;
using memory_manager::MemoryInfo;
using memory_manager::MemoryManager;

// Both figures are in MiB and are copied into the survey, so it can be called repeatedly and after
// this function has returned.
memory_manager::Survey machine(std::uint64_t total_mb, std::uint64_t available_mb) {
    return [=] {
        HardwareInfo info;
        info.memory.total_mb = total_mb;
        info.memory.available_mb = available_mb;
        return hardware_query::error::Result<HardwareInfo>(info);
    };
}

memory_manager::Survey failing() {
    return [] {
        return hardware_query::error::Result<HardwareInfo>(hardware_query::error::HardwareQueryError{
            hardware_query::error::ErrorKind::SystemInfoUnavailable, "no information"});
    };
}

// This total is in bytes, unlike the MiB figures of a survey.
std::function<std::uint64_t()> bytes(std::uint64_t n) {
    return [n] { return n; };
}

// The shift is done in 64 bits because multiples such as 16 * GIB do not fit into 32.
constexpr std::uint64_t GIB = std::uint64_t(1) << 30;

TEST(SerialMemory, ImagesPassWithEnoughFreeMemoryAndALimitAboveTheEstimate) {
    struct Case {
        const char* name;
        std::uint64_t limit, total, available;
        bool admitted;
    };
    // Each boundary is tested from both sides. With 1024 MiB in total, 512 free passes and 511
    // does not, though the used share is only about a half. With 10000 in total, 1000 free is a
    // share of exactly 0.9 and passes, while 999 gives 0.9001 and is refused despite being well
    // above 512.
    const Case cases[] = {
        {"low tier refuses whatever is free", 1024, 65536, 60000, false},
        {"medium tier with room", 1536, 16384, 8192, true},
        {"high tier with room", 2048, 16384, 8192, true},
        {"exactly 512 MiB free", 2048, 1024, 512, true},
        {"511 MiB free", 2048, 1024, 511, false},
        {"used share exactly 0.9", 2048, 10000, 1000, true},
        {"used share above 0.9", 2048, 10000, 999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryManager manager(c.limit, machine(c.total, c.available), bytes(0));
        EXPECT_EQ(manager.admits(manager.get_system_memory_info()), c.admitted);
    }
}

TEST(SerialMemory, AFailedSurveyFallsBackToTheSystemTotal) {
    // Without a survey half of the total is taken as free: 16 GiB becomes 16384 MiB with 8192
    // available, a share of 0.5. A total of zero is replaced by 8 GiB.
    EXPECT_EQ(MemoryManager(2048, failing(), bytes(16 * GIB)).get_system_memory_info(), (MemoryInfo{16384, 8192, 0.5}));
    EXPECT_EQ(MemoryManager(2048, failing(), bytes(0)).get_system_memory_info(), (MemoryInfo{8192, 4096, 0.5}));
    const MemoryManager fallback(2048, failing(), bytes(16 * GIB));
    EXPECT_TRUE(fallback.admits(fallback.get_system_memory_info()));
}

TEST(SerialMemory, TheTierAndItsLimitFollowTheTotalMemory) {
    struct Case {
        const char* name;
        memory_manager::Survey survey;
        std::uint64_t fallback;
        MemoryTier tier;
        std::uint64_t limit;
    };
    // The available 100 MiB plays no part in the tier. High begins at 9216 MiB, as 9215 is still
    // Medium. A zero from a working survey is taken at its word and gives Low, whereas a failed
    // survey with a fallback of 512 MiB counts as 8 GiB and gives Medium.
    const Case cases[] = {
        {"4096 MiB", machine(4096, 100), 0, MemoryTier::Low, 1024},
        {"5120 MiB", machine(5120, 100), 0, MemoryTier::Medium, 1536},
        {"9215 MiB", machine(9215, 100), 0, MemoryTier::Medium, 1536},
        {"9216 MiB", machine(9216, 100), 0, MemoryTier::High, 2048},
        {"zero from the survey", machine(0, 0), 0, MemoryTier::Low, 1024},
        {"fallback under 1 GiB counts as 8", failing(), 512u << 20, MemoryTier::Medium, 1536},
        {"fallback 16 GiB", failing(), 16 * GIB, MemoryTier::High, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryTier tier = should_use_serial_mode(c.survey, bytes(c.fallback));
        EXPECT_EQ(tier, c.tier);
        EXPECT_EQ(serial_config(tier).memory_limit_mb, c.limit);
    }
}

}  // namespace
}  // namespace tesvani::image_task::pool::serial
