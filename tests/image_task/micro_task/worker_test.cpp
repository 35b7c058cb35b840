#include "image_task/micro_task/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tesvani::image_task::micro_task::worker {
namespace {

// Workers that finish while requests keep adding: every item submitted is taken by some loop.
// Once the producers are done the test joins the worker's threads; an item left behind a
// worker that had already stopped would still be queued then.
TEST(MicroTaskWorker, NoItemWaitsBehindAStoppedWorker) {
    std::mutex mutex;
    std::set<int> taken;  // guarded by mutex
    // Declared last: its end joins the threads that use the two above.
    Worker<int> worker("stress");
    auto task = [&] {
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
    worker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(producers * batches * 2));
    EXPECT_FALSE(worker.is_started());
    EXPECT_TRUE(worker.record().queue.empty());
}

// Quitting drops what is queued, refuses more, and waits for the item in hand.
TEST(MicroTaskWorker, QuitDropsTheQueueAndWaitsForTheItemInHand) {
    std::promise<void> holding, go_on;
    std::shared_future<void> go = go_on.get_future().share();
    std::vector<int> taken;  // written by the one loop only, read after the join
    Worker<int> worker("quit");
    auto task = [&] {
        while (auto item = worker.take()) {
            taken.push_back(*item);
            if (taken.size() == 1) {
                holding.set_value();
                go.wait();
            }
        }
    };
    ASSERT_TRUE(worker.submit({1, 2, 3, 4, 5}, task));
    holding.get_future().wait();
    worker.stop();
    EXPECT_TRUE(worker.record().queue.empty());
    const auto refused = worker.submit({6}, task);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().describe().find("quitting"), std::string::npos);
    go_on.set_value();
    worker.join();
    EXPECT_EQ(taken, std::vector<int>{5});
    EXPECT_FALSE(worker.is_started());
}

}  // namespace
}  // namespace tesvani::image_task::micro_task::worker
