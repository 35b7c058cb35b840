#include "server/core/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tesvani::server::core {
namespace {

// Posts from several threads at once, each job also posting one from inside a job: every job
// runs exactly once, whether it met an idle worker or waited in the queue, and join runs the
// queued ones before it returns.
TEST(ServerCoreHandlerPool, RunsEveryJobOnceAndJoinDrainsTheQueue) {
    constexpr int posters = 4;
    constexpr int per_poster = 2000;
    std::vector<std::atomic<int>> runs(posters * per_poster * 2);
    {
        HandlerPool pool(3);
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < per_poster; ++i) {
                    const int id = (p * per_poster + i) * 2;
                    pool.post([&, id] {
                        runs[id].fetch_add(1);
                        pool.post([&, id] { runs[id + 1].fetch_add(1); });
                    });
                }
            });
        }
        for (auto& thread : threads) thread.join();
        pool.join();
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    }
}

// Jobs that wait for each other can only finish when each runs on a thread of its own.
TEST(ServerCoreHandlerPool, RunsJobsSideBySide) {
    constexpr int threads = 4;
    HandlerPool pool(threads);
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    std::set<std::thread::id> seen;
    for (int i = 0; i < threads; ++i) {
        pool.post([&] {
            std::unique_lock lock(mutex);
            ++arrived;
            seen.insert(std::this_thread::get_id());
            changed.notify_all();
            changed.wait(lock, [&] { return arrived == threads; });
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == threads; }));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads));
}

}  // namespace
}  // namespace tesvani::server::core
