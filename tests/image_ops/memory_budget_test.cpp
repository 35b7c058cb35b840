/*
 * Tests how the memory for decoding is sized and shared out: the budget from its inputs, the
 * cgroup limit from files laid out in a temporary directory, the queue of shares on real threads,
 * and the estimate for one picture. The queue is state of the whole process, so its test sets a
 * small budget with reset first and restores it after the last share is given back.
 */
#include "image_ops/memory_budget.h"

#include "support/image_fixtures.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tesvani::image_ops::memory_budget {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::uint64_t GIB = 1ull << 30;

TEST(MemoryBudget, TheBudgetIsHalfOfWhatTheProcessMayUseOrTheSetting) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cgroup;
        std::uint64_t available;
        std::optional<std::uint64_t> setting_mb;
        std::uint64_t expected;
    };
    // The smaller of limit and free memory is halved: 8 and 3 GiB give 1536 MiB. A setting is
    // taken whole, and 100 MiB would give 50, which the floor raises to 256.
    const Case cases[] = {
        {"the cgroup's limit below the free memory", 4 * GIB, 20 * GIB, {}, 2 * GIB},
        {"free memory below the cgroup's limit", 8 * GIB, 3 * GIB, {}, 1536 * MIB},
        {"no cgroup limit", {}, 10 * GIB, {}, 5 * GIB},
        {"the setting wins", 4 * GIB, 20 * GIB, 700, 700 * MIB},
        {"a setting of 0 is none", {}, 10 * GIB, 0, 5 * GIB},
        {"never under the floor", {}, 100 * MIB, {}, 256 * MIB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(budget_for(c.cgroup, c.available, c.setting_mb), c.expected);
    }
}

TEST(MemoryBudget, TheCgroupLimitIsTheSmallestOnThePathUp) {
    test::TempDir root;
    const auto membership = root / "cgroup";
    // Writing a file again replaces its text, so one tree serves the successive cases.
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << '\n';
    };
    // Version 2: the unified hierarchy.
    write(membership, "0::/user/app");
    write(root / "user" / "app" / "memory.max", "max");
    write(root / "user" / "memory.max", std::to_string(4 * GIB));
    write(root / "memory.max", std::to_string(8 * GIB));
    EXPECT_EQ(cgroup_limit(root.path(), membership), 4 * GIB);
    // With the middle level unlimited, the 8 GiB at the root is the smallest left.
    write(root / "user" / "memory.max", "max");
    EXPECT_EQ(cgroup_limit(root.path(), membership), 8 * GIB);
    write(root / "memory.max", "max");
    EXPECT_EQ(cgroup_limit(root.path(), membership), std::nullopt);

    // Version 1: the memory controller's own hierarchy, where no limit is a huge number.
    write(membership, "5:devices:/x\n4:memory:/jobs/one\n0::/");
    write(root / "memory" / "jobs" / "one" / "memory.limit_in_bytes", "9223372036854771712");
    write(root / "memory" / "jobs" / "memory.limit_in_bytes", std::to_string(3 * GIB));
    EXPECT_EQ(cgroup_limit(root.path(), membership), 3 * GIB);
    // The controller may be one of several in a comma-separated list and must still be found.
    write(membership, "4:cpu,memory:/jobs/one");
    EXPECT_EQ(cgroup_limit(root.path(), membership), 3 * GIB);
    EXPECT_EQ(cgroup_limit(root.path(), root / "missing"), std::nullopt);
}

// Shares are taken in the order asked, each once it fits beside those held; one larger than the
// whole budget once none is held.
TEST(MemoryBudget, ADecodeWaitsForRoomInTurn) {
    reset(100);
    std::optional<Share> first = take(60);
    std::optional<Share> second;
    std::optional<Share> third;
    // 60 + 50 is over 100, so this request has to wait.
    std::jthread big([&] { second.emplace(take(50)); });
    ASSERT_TRUE(test::eventually([] { return waiting() == 1; }));
    // Small enough to fit now, but asked after the one that waits.
    std::jthread small([&] { third.emplace(take(10)); });
    // The 10 would fit beside the 60, but letting it pass could starve the larger request.
    ASSERT_TRUE(test::eventually([] { return waiting() == 2; }));
    EXPECT_EQ(held(), 60u);

    first.reset();
    ASSERT_TRUE(test::eventually([] { return waiting() == 0; }));
    // The threads write second and third, so both must have ended before this one touches them.
    big.join();
    small.join();
    EXPECT_EQ(held(), 60u);
    EXPECT_LE(peak(), 100u);

    std::optional<Share> huge;
    std::jthread alone([&] { huge.emplace(take(500)); });
    // 500 never fits in 100, so it waits until both remaining shares, 50 and 10, are back.
    ASSERT_TRUE(test::eventually([] { return waiting() == 1; }));
    second.reset();
    third.reset();
    alone.join();
    EXPECT_EQ(held(), 500u);
    huge.reset();
    EXPECT_EQ(held(), 0u);
    reset();
}

TEST(MemoryBudget, APictureIsCountedByTheSizeItsHeaderStates) {
    test::init_images();
    test::TempDir dir;
    const auto picture = dir.write("p.png", test::encode(test::gradient(300, 200, PixelLayout::Rgb8), ".png"));
    EXPECT_EQ(estimate(picture), 300ull * 200 * BYTES_PER_PIXEL);
    // Without a readable header the fixed fallback is counted, and a missing file is no error
    // here.
    EXPECT_EQ(estimate(dir.write("raw.nef", {1, 2, 3})), UNKNOWN_SIZE_BYTES);
    EXPECT_EQ(estimate(dir / "missing.jpg"), UNKNOWN_SIZE_BYTES);
}

}  // namespace
}  // namespace tesvani::image_ops::memory_budget
