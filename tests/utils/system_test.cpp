#include "utils/system.h"

#include <gtest/gtest.h>

using namespace tesvani;

TEST(UtilsSystem, SummaryLayout) {
    utils::system::Facts facts;
    facts.os_name = "Debian GNU/Linux";
    facts.os_version = "12";
    facts.cpu_brand = "  Example CPU @ 3.0GHz \n";
    facts.cpu_count = 16;
    facts.memory_bytes = 17179869184;
    facts.max_threads = 3;
    const std::string rule(39, '-');
    EXPECT_EQ(utils::system::summary(facts), rule + "\nOS: Debian GNU/Linux 12\nCPU: Example CPU @ 3.0GHz (16)\n"
                                                    "RAM: 16 GB\nGPU not found\nACC: CPU (+3)\n" + rule);

    facts.memory_bytes = 17179869183;
    facts.gpus = {{"Card A", 8589934592}, {"Card B", 1073741823}};
    facts.use_gpu = true;
    EXPECT_EQ(utils::system::summary(facts), rule + "\nOS: Debian GNU/Linux 12\nCPU: Example CPU @ 3.0GHz (16)\n"
                                                    "RAM: 15 GB\nGPU: Card A (8 GB)\nGPU: Card B (0 GB)\n"
                                                    "ACC: GPU (+3)\n" + rule);
}
