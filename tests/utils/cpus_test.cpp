/*
 * Checks that the processor and core counts follow the affinity mask of the calling thread, which
 * the tests narrow for a scope.
 */
#include "utils/cpus.h"

#include "support/scoped_affinity.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace tesvani::utils {
namespace {

TEST(UtilsCpus, AllowedCpusFollowTheThreadsAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(allowed_cpus(), std::size_t(CPU_COUNT(&before)));
    {
        // As under `taskset -c N`, the mask is the calling thread's.
        test::ScopedAffinity one(1);
        ASSERT_TRUE(one.applied());
        EXPECT_EQ(allowed_cpus(), 1u);
    }
    // Leaving the scope must have restored the old mask, and the count has to be read afresh
    // rather than remembered from the narrowed call.
    EXPECT_EQ(allowed_cpus(), std::size_t(CPU_COUNT(&before)));
}

TEST(UtilsCpus, AllowedCoresAreTheCoresOfTheAllowedProcessors) {
    for (const std::size_t cpus : {1u, 2u}) {
        SCOPED_TRACE(cpus);
        test::ScopedAffinity narrow(cpus);
        // A machine or container may allow only one processor, so the case for two is skipped
        // there.
        if (!narrow.applied()) GTEST_SKIP() << "fewer processors allowed";
        const auto cores = allowed_cores();
        ASSERT_TRUE(cores.has_value());
        // Two processors may be hyper-threads of one core.
        EXPECT_GE(*cores, 1u);
        EXPECT_LE(*cores, cpus);
    }
    const auto all = allowed_cores();
    ASSERT_TRUE(all.has_value());
    EXPECT_GE(*all, 1u);
    // A core has at least one processor, so cores cannot outnumber the allowed processors.
    EXPECT_LE(*all, allowed_cpus());
}

}  // namespace
}  // namespace tesvani::utils
