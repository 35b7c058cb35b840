/*
 * Table tests of how the processing mode follows from the configured mode and the memory in GiB.
 * effective_mode settles the mode, start_for turns that into the mode to start in, and memory_tier
 * picks the row of serial_settings.
 */
#include "startup/processing.h"

#include <gtest/gtest.h>

using namespace tesvani;
using config::ProcessingMode;

TEST(StartupProcessing, ModeFollowsSettingsAndMemory) {
    struct Case {
        std::optional<ProcessingMode> configured;
        std::uint64_t gib;
        ProcessingMode effective;
        ProcessingMode started;
    };
    // Auto holds at 5 GiB and becomes Serial at 4; where it holds, work still starts in Serial. An
    // explicit Serial or Parallel ignores memory, even Parallel on 4 GiB.
    const Case cases[] = {
        {std::nullopt, 16, ProcessingMode::Parallel, ProcessingMode::Parallel},
        {std::nullopt, 9, ProcessingMode::Parallel, ProcessingMode::Parallel},
        {ProcessingMode::Auto, 8, ProcessingMode::Auto, ProcessingMode::Serial},
        {ProcessingMode::Auto, 5, ProcessingMode::Auto, ProcessingMode::Serial},
        {ProcessingMode::Auto, 4, ProcessingMode::Serial, ProcessingMode::Serial},
        {ProcessingMode::Serial, 32, ProcessingMode::Serial, ProcessingMode::Serial},
        {ProcessingMode::Parallel, 4, ProcessingMode::Parallel, ProcessingMode::Parallel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gib);
        auto effective = startup::processing::effective_mode(c.configured, c.gib);
        EXPECT_EQ(effective, c.effective);
        EXPECT_EQ(startup::processing::start_for(effective), c.started);
    }
}

TEST(StartupProcessing, SerialSettingsByTier) {
    using S = startup::processing::SerialSettings;
    // Tier numbers rise as memory falls.
    EXPECT_EQ(startup::processing::memory_tier(32), 0);
    EXPECT_EQ(startup::processing::memory_tier(8), 1);
    EXPECT_EQ(startup::processing::memory_tier(4), 2);
    // The values are positional, so adding or reordering a field of SerialSettings shifts their
    // meaning here.
    EXPECT_EQ(startup::processing::serial_settings(0), (S{2048, 1, 3, 100, 5, 30, 3, false, false, true}));
    EXPECT_EQ(startup::processing::serial_settings(1), (S{1536, 1, 2, 200, 3, 45, 2, true, false, true}));
    EXPECT_EQ(startup::processing::serial_settings(2), (S{1024, 1, 1, 500, 2, 60, 1, false, true, false}));
}
