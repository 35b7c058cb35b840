#include "server/ws/hub.h"

#include "utils/json.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tesvani::server::ws {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::ws";

std::string frame(std::string_view name, std::string_view payload_json) {
    std::string out = R"({"event":)";
    out += nlohmann::json(std::string(name)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += R"(,"payload":)";
    out += payload_json;
    out += '}';
    return out;
}

// The list of client queues in registration order.
class Senders {
public:
    void add(std::shared_ptr<ClientQueue> queue) {
        std::scoped_lock lock(mutex_);
        prune_locked();
        queues_.push_back(std::move(queue));
        told_none_ = false;
    }
    //! True for the first event that finds no client since one was last registered: a pass
    //! sends an event per file, and one line says all there is to say.
    bool first_without_clients() {
        std::scoped_lock lock(mutex_);
        return !std::exchange(told_none_, true);
    }
    void prune() {
        std::scoped_lock lock(mutex_);
        prune_locked();
    }
    std::vector<std::shared_ptr<ClientQueue>> copy() const {
        std::scoped_lock lock(mutex_);
        return queues_;
    }
    std::size_t size() const {
        std::scoped_lock lock(mutex_);
        return queues_.size();
    }

private:
    void prune_locked() {
        std::erase_if(queues_, [](const auto& q) { return q->is_closed(); });
    }

    // Guards queues_ and told_none_; held only to copy, prune or append, never while sending.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ClientQueue>> queues_;
    bool told_none_ = false;
};

Senders& SENDER() {
    static Senders senders;
    return senders;
}

}  // namespace

std::string Event::to_message() const { return frame(event, payload); }

void Event::send(std::string_view name, const nlohmann::ordered_json& payload) {
    send_text(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Event::send_text(std::string_view name, std::string_view payload_json) {
    auto queues = SENDER().copy();
    if (queues.empty()) {
        if (SENDER().first_without_clients()) utils::log::warn(LOG_TARGET, "No active WebSocket connections");
        return;
    }
    // One frame shared by every client.
    auto message = std::make_shared<const std::string>(frame(name, payload_json));
    bool pruned = false;
    for (const auto& queue : queues) {
        if (queue->is_closed()) continue;
        switch (queue->push(message)) {
            case ClientQueue::Push::Queued:
                break;
            case ClientQueue::Push::Closed:
                utils::log::warn(LOG_TARGET, "Failed to send event to client: channel closed");
                break;
            case ClientQueue::Push::Full:
                // A client this far behind has stopped reading; waiting for it would stall every
                // reporting subsystem, so it is disconnected and may reconnect.
                utils::log::warn(LOG_TARGET,
                                 "Failed to send event to client: queue full, client disconnected");
                queue->close();
                pruned = true;
                break;
        }
    }
    if (pruned) remove_closed();
}

ClientQueue::ClientQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

ClientQueue::Push ClientQueue::push(Frame frame) {
    {
        std::scoped_lock lock(mutex_);
        if (closed_) return Push::Closed;
        if (frames_.size() >= CAPACITY) return Push::Full;
        frames_.push_back(std::move(frame));
    }
    if (wake_) wake_();
    return Push::Queued;
}

std::vector<ClientQueue::Frame> ClientQueue::drain() {
    std::scoped_lock lock(mutex_);
    std::vector<Frame> out(std::make_move_iterator(frames_.begin()),
                           std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

void ClientQueue::close() {
    {
        std::scoped_lock lock(mutex_);
        if (closed_) return;
        closed_ = true;
        frames_.clear();
    }
    if (wake_) wake_();
}

bool ClientQueue::is_closed() const {
    std::scoped_lock lock(mutex_);
    return closed_;
}

void update_sender(std::shared_ptr<ClientQueue> queue) { SENDER().add(std::move(queue)); }

void remove_closed() { SENDER().prune(); }

std::size_t client_count() { return SENDER().size(); }

std::string greeting() { return frame("auth", "{}"); }

std::optional<std::string> answer(std::string_view text) {
    // The echo writes the payload back by a recursive walk: deep nesting is refused first.
    if (!utils::json::check_depth(text)) return std::nullopt;
    nlohmann::ordered_json message;
    try {
        message = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!message.is_object()) return std::nullopt;
    auto name = message.find("event");
    auto payload = message.find("payload");
    if (name == message.end() || payload == message.end() || !name->is_string()) return std::nullopt;
    if (name->get<std::string>() != "message") return std::nullopt;
    return frame("message-back",
                 payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tesvani::server::ws
