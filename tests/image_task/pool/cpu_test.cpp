#include "image_task/pool/cpu.h"

#include "image_task/pool/common/embedding.h"
#include "image_task/pool/common/preprocessing.h"
#include "support/scoped_affinity.h"

#include <gtest/gtest.h>

namespace tesvani::image_task::pool {
namespace {

// Under `taskset -c 0-3` on a larger machine, the workers are sized for 4 processors.
TEST(ImageTaskPoolCpu, CountsFollowTheProcessorsTheProgramMayUse) {
    struct Case {
        std::size_t cpus;
        std::size_t chunk_workers;
        std::size_t most_embedding_scanners;
    };
    for (const auto& c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{4, 1, 2}, Case{8, 2, 5}}) {
        SCOPED_TRACE(c.cpus);
        test::ScopedAffinity narrow(c.cpus);
        if (!narrow.applied()) continue;  // fewer processors allowed here
        const auto counts = cpu_counts();
        EXPECT_EQ(counts.logical, c.cpus);
        // Two allowed processors may be hyper-threads of one core.
        EXPECT_GE(counts.physical, 1u);
        EXPECT_LE(counts.physical, c.cpus);
        EXPECT_EQ(common::preprocessing::worker_count(), c.chunk_workers);
        EXPECT_GE(common::embedding::scanner_count(), 1u);
        EXPECT_LE(common::embedding::scanner_count(), c.most_embedding_scanners);
    }
}

}  // namespace
}  // namespace tesvani::image_task::pool
