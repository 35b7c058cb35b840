/*
 * Chunked parallel loops are checked for full coverage, for finishing when nested or started from
 * several threads, and for keeping to the processors the caller may use. Counters and sets filled
 * inside the loop bodies are read after the loop call has returned. A small matrix product checks
 * the linked BLAS library as well.
 */
#include "utils/parallel.h"

#include "utils/blas.h"
#include "support/scoped_affinity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tesvani::utils::parallel {
namespace {

TEST(UtilsParallel, EveryIndexRunsOnceWhateverTheChunking) {
    for (const std::size_t n : {0u, 1u, 7u, 1000u}) {
        for (const std::size_t chunk : {0u, 1u, 3u, 5000u}) {
            std::vector<std::atomic<int>> hits(n);
            // A chunk of 0 and a chunk larger than n must both still cover the range, and n = 0
            // must simply return.
            for_each_chunk(n, chunk, [&](std::size_t begin, std::size_t end) {
                EXPECT_LE(end, n);
                for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
            });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << chunk << " " << i;
        }
    }
    EXPECT_GE(thread_count(), 1u);
}

TEST(UtilsParallel, NestedAndConcurrentLoopsFinish) {
    std::atomic<long> sum{0};
    std::vector<std::future<void>> callers;
    for (int c = 0; c < 4; ++c) {
        callers.push_back(std::async(std::launch::async, [&] {
            for_each_chunk(50, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    // The inner loop starts from inside an outer body, so a loop that waited for
                    // an idle worker could hang here while four callers keep the workers busy.
                    for_each_chunk(10, 1, [&](std::size_t b, std::size_t e) { sum.fetch_add(static_cast<long>(e - b)); });
                }
            });
        }));
    }
    for (auto& c : callers) c.get();
    EXPECT_EQ(sum.load(), 4 * 50 * 10);
}

TEST(UtilsParallel, ALoopTakesNoMoreThreadsThanTheProcessorsTheCallerMayUse) {
    for (const std::size_t cpus : {1u, 2u}) {
        SCOPED_TRACE(cpus);
        test::ScopedAffinity narrow(cpus);
        // Without the narrowed affinity the expected thread count would not hold, so this round is
        // passed over.
        if (!narrow.applied()) continue;  // fewer processors allowed here
        EXPECT_EQ(thread_count(), cpus);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> done{0};
        for_each_chunk(2000, 1, [&](std::size_t, std::size_t) {
            {
                // Bodies run on several threads at once and std::set has no locking of its own.
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            done.fetch_add(1);
        });
        EXPECT_EQ(done.load(), 2000);
        EXPECT_GE(threads.size(), 1u);
        EXPECT_LE(threads.size(), cpus);
    }
}

TEST(UtilsBlas, TheOpenMpBuildIsLoaded) {
    EXPECT_EQ(blas::threading(), 2);
    const float m[6] = {1, 2, 3, 4, 5, 6};
    const float x[3] = {1, 0, -1};
    float y[2] = {};
    blas::matrix_vector(m, 2, 3, x, y);
    // The matrix is stored row by row: 1 - 3 = -2 and 4 - 6 = -2.
    EXPECT_EQ(y[0], -2.0F);
    EXPECT_EQ(y[1], -2.0F);
}

}  // namespace
}  // namespace tesvani::utils::parallel
