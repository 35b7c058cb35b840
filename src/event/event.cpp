#include "event/event.h"

#include "native_bridge/event.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

namespace tesvani::event {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::event";

class Sink {
public:
    void set(WebsocketSink sink) {
        auto shared = sink ? std::make_shared<const WebsocketSink>(std::move(sink)) : nullptr;
        std::lock_guard lock(mutex_);
        sink_ = std::move(shared);
    }
    std::shared_ptr<const WebsocketSink> get() {
        std::lock_guard lock(mutex_);
        return sink_;
    }

private:
    // guards sink_
    std::mutex mutex_;
    std::shared_ptr<const WebsocketSink> sink_;
};

Sink& WEBSOCKET_SINK() {
    static Sink sink;
    return sink;
}

// These two only concern the desktop window.
bool is_webview_only(std::string_view name) { return name == "database_reset" || name == "embedded"; }

void deliver(std::string_view name, const nlohmann::ordered_json& payload, std::string_view failure_prefix) {
    if (!is_webview_only(name)) {
        // Called outside the lock: the hub may take its own locks.
        if (auto sink = WEBSOCKET_SINK().get()) (*sink)(name, payload);
    }
    // Without a display no window takes events; running so is no failure of each event.
    if (!native_bridge::event::is_initialized()) return;
    auto queued = native_bridge::event::send(native_bridge::event::Event{std::string(name)}.set_payload(payload));
    if (!queued) utils::log::error(LOG_TARGET, "{}{}", failure_prefix, queued.error().describe());
}

}  // namespace

void set_websocket_sink(WebsocketSink sink) { WEBSOCKET_SINK().set(std::move(sink)); }

void send(std::string_view name, const nlohmann::ordered_json& payload) {
    deliver(name, payload, "send native event error: ");
}

void send(std::string_view name) { send(name, nlohmann::ordered_json()); }

void publish(std::string_view name, const nlohmann::ordered_json& payload) {
    deliver(name, payload, "publish native event error: ");
}

}  // namespace tesvani::event
