#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The websocket event hub: one bounded queue per connected client and the list of them.
// Broadcasts never wait for a client: a client whose queue is full is disconnected.
namespace tesvani::server::ws {

//! One event: its name and its payload as JSON text.
struct Event {
    std::string event;
    std::string payload;  // JSON text

    //! The text frame {"event":...,"payload":...}.
    std::string to_message() const;
    //! Broadcasts an event to every connected client. Any thread; never blocks on a client.
    static void send(std::string_view name, const nlohmann::ordered_json& payload);
    //! `send` with the payload already as JSON text.
    static void send_text(std::string_view name, std::string_view payload_json);
};

//! The frames waiting for one client. Any number of producers, one consumer (the client's
//! session). Shared by the hub's list and the session.
class ClientQueue {
public:
    static constexpr std::size_t CAPACITY = 4096;
    using Frame = std::shared_ptr<const std::string>;

    //! `wake` is called (from the producer's thread, outside the lock) after a frame was added
    //! or the queue was closed.
    explicit ClientQueue(std::function<void()> wake);

    enum class Push { Queued, Full, Closed };
    //! Adds a frame unless the queue is closed or full.
    Push push(Frame frame);
    //! Takes every waiting frame, oldest first.
    std::vector<Frame> drain();
    //! Closes the queue; waiting frames are discarded.
    void close();
    bool is_closed() const;

private:
    const std::function<void()> wake_;
    // Guards frames_ and closed_.
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
    bool closed_ = false;
};

//! Registers a client queue (pruning closed ones first).
void update_sender(std::shared_ptr<ClientQueue> queue);
//! Removes closed queues from the list.
void remove_closed();
//! The number of registered queues (closed ones included until pruned).
std::size_t client_count();

//! The greeting frame {"event":"auth","payload":{}}.
std::string greeting();
//! The answer to a client's text frame: "message" is echoed as "message-back"; anything else
//! (other names, malformed text) gives none.
std::optional<std::string> answer(std::string_view text);

}  // namespace tesvani::server::ws
