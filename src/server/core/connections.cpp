#include "server/core/connections.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tesvani::server::core {

Connections::Id Connections::add() {
    std::scoped_lock lock(mutex_);
    auto id = next_++;
    slots_.emplace(id, Slot{});
    return id;
}

bool Connections::bind(Id id, std::function<void()> close) {
    std::scoped_lock lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.evicted) return false;
    it->second.close = std::move(close);
    return true;
}

void Connections::set_waiting(Id id, bool waiting) {
    std::scoped_lock lock(mutex_);
    if (auto it = slots_.find(id); it != slots_.end()) {
        it->second.waiting = waiting;
        it->second.since = std::chrono::steady_clock::now();
    }
}

void Connections::remove(Id id) {
    std::scoped_lock lock(mutex_);
    slots_.erase(id);
}

std::size_t Connections::size() const {
    std::scoped_lock lock(mutex_);
    return slots_.size();
}

std::size_t Connections::evict_waiting(std::size_t count) {
    std::vector<std::function<void()>> closes;
    {
        std::scoped_lock lock(mutex_);
        std::vector<std::map<Id, Slot>::iterator> waiting;
        // A connection whose session has not started yet waits too: under a burst of new
        // connections, these are most of the ones that wait.
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->second.waiting) waiting.push_back(it);
        }
        count = std::min(count, waiting.size());
        std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count),
                          waiting.end(),
                          [](auto a, auto b) { return a->second.since < b->second.since; });
        for (std::size_t i = 0; i < count; ++i) {
            // Chosen once: the close is asynchronous and the slot stays until the session ends.
            auto& slot = waiting[i]->second;
            slot.waiting = false;
            if (slot.close) {
                closes.push_back(slot.close);
            } else {
                slot.evicted = true;
            }
        }
    }
    for (auto& close : closes) close();
    return count;
}

}  // namespace tesvani::server::core
