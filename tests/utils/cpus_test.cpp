#include "utils/cpus.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace tesvani::utils {
namespace {

TEST(UtilsCpus, AllowedCpusFollowTheThreadsAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(allowed_cpus(), std::size_t(CPU_COUNT(&before)));
    // As under `taskset -c N`, the mask is the calling thread's.
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(allowed_cpus(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(allowed_cpus(), std::size_t(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace tesvani::utils
