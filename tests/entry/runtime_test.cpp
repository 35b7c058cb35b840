/*
 * Checks the thread counts of a default Runtime under a limited number of processors: I/O threads
 * follow that number, while blocking threads do not go below four.
 */
#include "entry/runtime.h"

#include "support/scoped_affinity.h"

#include <gtest/gtest.h>

namespace tesvani::entry {
namespace {

TEST(EntryRuntime, DefaultPoolsAreSizedByTheProcessorsTheProgramMayUse) {
    struct Case {
        std::size_t cpus;
        std::size_t io_threads;
        std::size_t blocking_threads;
    };
    for (const auto& c : {Case{1, 1, 4}, Case{2, 2, 4}, Case{6, 6, 6}}) {
        SCOPED_TRACE(c.cpus);
        test::ScopedAffinity narrow(c.cpus);
        if (!narrow.applied()) continue;  // fewer processors allowed here
        // Must be built while narrow is alive, since the limit holds for that long.
        Runtime runtime;
        EXPECT_EQ(runtime.io_threads(), c.io_threads);
        EXPECT_EQ(runtime.blocking_threads(), c.blocking_threads);
    }
    Runtime given(3);
    EXPECT_EQ(given.io_threads(), 3u);
}

}  // namespace
}  // namespace tesvani::entry
