/*
 * Carries events from sending threads to one receiver through a mutex-guarded queue whose sending
 * end is process-wide. `init` stores that end and hands out the receiver, `send` looks it up,
 * queues and then notifies, and the receiver drains the queue with `try_recv`. Both ends share
 * ownership of the channel, so either may go away first.
 */
#include "native_bridge/event.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tesvani::native_bridge::event {

struct Channel {
    // guards queue, receiver_alive and notify
    std::mutex mutex;
    std::deque<Event> queue;
    bool receiver_alive = true;
    // Shared so that `send` can copy the pointer under the lock and still call the function after
    // unlocking, even if the receiver replaces or clears it meanwhile.
    std::shared_ptr<const std::function<void()>> notify;
};

namespace {

// The sending end, set at most once until `reset` clears it.
class Sender {
public:
    bool set(std::shared_ptr<Channel> channel) {
        std::lock_guard lock(mutex_);
        if (channel_) return false;
        channel_ = std::move(channel);
        return true;
    }
    std::shared_ptr<Channel> get() {
        std::lock_guard lock(mutex_);
        return channel_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        channel_.reset();
    }

private:
    // guards channel_
    std::mutex mutex_;
    std::shared_ptr<Channel> channel_;
};

Sender& TX() {
    static Sender sender;
    return sender;
}

}  // namespace

Event Event::set_payload(const nlohmann::ordered_json& value) && {
    payload = value.dump();
    return std::move(*this);
}

Receiver::Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

Receiver::~Receiver() {
    // A moved-from receiver holds no channel and has nothing to close.
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->queue.clear();
    channel_->notify.reset();
}

std::optional<Event> Receiver::try_recv() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->queue.empty()) return std::nullopt;
    Event event = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return event;
}

void Receiver::set_notify(std::function<void()> notify) {
    std::lock_guard lock(channel_->mutex);
    channel_->notify = std::make_shared<const std::function<void()>>(std::move(notify));
}

utils::Result<Receiver> init() {
    auto channel = std::make_shared<Channel>();
    // When an end is already set, it stays in use and the channel made here is dropped.
    if (!TX().set(channel)) return utils::Error("Failed to initialize channel");
    return Receiver(std::move(channel));
}

void reset() { TX().clear(); }

bool is_initialized() { return TX().get() != nullptr; }

utils::Result<void> send(Event event) {
    auto channel = TX().get();
    if (!channel) return utils::Error("Channel not initialized");
    std::shared_ptr<const std::function<void()>> notify;
    {
        std::lock_guard lock(channel->mutex);
        if (!channel->receiver_alive) return utils::Error("Send error: sending on a closed channel");
        channel->queue.push_back(std::move(event));
        notify = channel->notify;
    }
    // Called after unlocking, because a callback that runs `try_recv` would otherwise lock the
    // same non-recursive mutex twice.
    if (notify && *notify) (*notify)();
    return utils::ok();
}

}  // namespace tesvani::native_bridge::event
