#pragma once

#include "image_task/watch.h"
#include "support/temp_dir.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The batches a folder watcher flushes, and waiting on them.
namespace tesvani::test {

// Waits are generous: they only bound a hang, they never measure.
inline constexpr auto PATIENCE = std::chrono::seconds(30);

// Collects the batches the watcher flushes.
class Batches {
public:
    image_task::watch::Sink sink() {
        return [this](std::vector<std::string> batch) {
            {
                std::lock_guard hold(mutex_);
                batches_.push_back(std::move(batch));
            }
            changed_.notify_all();
        };
    }

    //! Waits until some batch, from the `from`-th on, names `folder`.
    bool wait_for(const std::filesystem::path& folder, std::size_t from = 0) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, PATIENCE, [&] {
            for (std::size_t i = from; i < batches_.size(); ++i) {
                for (const auto& path : batches_[i]) {
                    if (path == folder.string()) return true;
                }
            }
            return false;
        });
    }

    //! Every folder named by the batches from the `from`-th up to the `to`-th.
    std::set<std::string> named(std::size_t from = 0, std::size_t to = SIZE_MAX) {
        std::lock_guard hold(mutex_);
        std::set<std::string> all;
        for (std::size_t i = from; i < std::min(to, batches_.size()); ++i) {
            all.insert(batches_[i].begin(), batches_[i].end());
        }
        return all;
    }

    std::size_t count() {
        std::lock_guard hold(mutex_);
        return batches_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> batches_;
};

// Messages sent before a change are applied before that change is flushed: a fresh image in a
// watched folder, once flushed, shows that the watcher took every earlier message.
inline bool sync(Batches& batches, const std::filesystem::path& watched) {
    static int serial = 0;
    const auto from = batches.count();
    write_file(watched / fmt::format("sync{}.jpg", ++serial), "x");
    return batches.wait_for(watched, from);
}

}  // namespace tesvani::test
