/*
 * The system summary is compared as one exact text, built from hand-filled facts so that the
 * machine running the test does not matter. The second test turns the hardware library's list of
 * graphics cards into the entries such a summary shows.
 */
#include "utils/system.h"

#include <gtest/gtest.h>
#include <hardware_query/gpu.h>

using namespace tesvani;

TEST(UtilsSystem, SummaryLayout) {
    utils::system::Facts facts;
    facts.os_name = "Debian GNU/Linux";
    facts.os_version = "12";
    // The outer spaces and the line break must be gone from the summary.
    facts.cpu_brand = "  Example CPU @ 3.0GHz \n";
    facts.cpu_count = 16;
    facts.memory_bytes = 17179869184;
    facts.max_threads = 3;
    const std::string rule(39, '-');
    EXPECT_EQ(utils::system::summary(facts), rule + "\nOS: Debian GNU/Linux 12\nCPU: Example CPU @ 3.0GHz (16)\n"
                                                    "RAM: 16 GB\nGPU not found\nACC: CPU (+3)\n" + rule);

    // One byte less than 16 x 2^30 shows 15 GB, so sizes are rounded down; the second card, one
    // byte short of 1 GB, shows 0.
    facts.memory_bytes = 17179869183;
    facts.gpus = {{"Card A", 8589934592}, {"Card B", 1073741823}};
    facts.use_gpu = true;
    EXPECT_EQ(utils::system::summary(facts), rule + "\nOS: Debian GNU/Linux 12\nCPU: Example CPU @ 3.0GHz (16)\n"
                                                    "RAM: 15 GB\nGPU: Card A (8 GB)\nGPU: Card B (0 GB)\n"
                                                    "ACC: GPU (+3)\n" + rule);
}

// A survey that found no card answers its stand-in entry; the summary then says there is none.
TEST(UtilsSystem, TheSurveysStandInIsNoCard) {
    namespace gpu = hardware_query::gpu;
    EXPECT_TRUE(utils::system::cards(gpu::merge_devices({})).empty());
    gpu::GPUInfo card;
    card.vendor = {gpu::GPUVendorKind::NVIDIA, ""};
    card.name = "Card A";
    card.memory_mb = 8192;
    const auto found = utils::system::cards(gpu::merge_devices({card}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Card A");
    // The library counts in megabytes: 8192 x 1048576 = 8589934592 bytes.
    EXPECT_EQ(found[0].memory_bytes, 8589934592u);
}
