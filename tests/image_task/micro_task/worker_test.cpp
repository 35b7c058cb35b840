#include "image_task/micro_task/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tesvani::image_task::micro_task::worker {
namespace {

// Workers that finish while requests keep adding: every item submitted is taken by some loop.
TEST(MicroTaskWorker, NoItemWaitsBehindAStoppedWorker) {
    // Static: loops that found the queue empty may still be ending when the test returns.
    static Worker<int> worker("stress");
    static std::mutex mutex;
    static std::set<int> taken;
    auto task = [] {
        while (auto item = worker.take()) {
            std::lock_guard hold(mutex);
            taken.insert(*item);
        }
    };
    constexpr int producers = 4, batches = 400;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int b = 0; b < batches; ++b) {
                // Small batches, so that workers keep running dry between them.
                const int first = (p * batches + b) * 2;
                if (!worker.submit({first, first + 1}, task)) ++failures;
                if (b % 16 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const auto expected = static_cast<std::size_t>(producers * batches * 2);
    auto all_taken = [&] {
        std::lock_guard hold(mutex);
        return taken.size() == expected;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(all_taken() && !worker.is_started()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(all_taken());
    EXPECT_FALSE(worker.is_started());
    EXPECT_TRUE(worker.record().queue.empty());
}

}  // namespace
}  // namespace tesvani::image_task::micro_task::worker
