#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The process-wide channel that carries events to the desktop webview.
namespace tesvani::native_bridge::event {

//! One message to the webview.
struct Event {
    std::string name;
    //! The payload as JSON text ("null" when the event carries nothing).
    std::string payload = "null";

    //! Replaces the payload with `value` and returns the event.
    Event set_payload(const nlohmann::ordered_json& value) &&;
};

struct Channel;

//! The one receiving end of the channel; dropping it makes later sends fail.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Channel> channel);
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();

    //! The next event, or none when the channel is empty right now. Never blocks.
    std::optional<Event> try_recv();
    //! Called (from the sending thread, outside any lock) after each event is queued.
    void set_notify(std::function<void()> notify);

private:
    std::shared_ptr<Channel> channel_;
};

//! Creates the channel, stores its sending end process-wide and returns the receiving end;
//! fails with "Failed to initialize channel" when the sending end is already set.
utils::Result<Receiver> init();

//! Clears the sending end, so that a later `init` can set a new one; receivers of the old
//! channel get nothing more. The program sets it once; for processes that open several windows
//! one after another (the tests).
void reset();

//! True once `init` has set the sending end (a window runs); false without a display.
bool is_initialized();

//! Queues an event for the webview without waiting. Fails with "Channel not initialized" before
//! `init`, or "Send error: ..." when the receiver is gone. Any thread may call.
utils::Result<void> send(Event event);

}  // namespace tesvani::native_bridge::event
