#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string_view>

// The one road of progress events: websocket clients first, then the desktop webview.
namespace tesvani::event {

//! Hands one event to every websocket client; returns once each open client queue took it.
//! Must not block for long (a slow client is the sink's business).
//! Payload keys keep the order the sender wrote them in.
using WebsocketSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

//! Registers the websocket broadcast (the server's hub does this when it starts); an empty
//! function removes it.
void set_websocket_sink(WebsocketSink sink);

//! Reports a named payload to websocket clients, then queues it for the webview when there is
//! one (without a display there is none, which start-up logs once). A failure to queue is
//! logged ("send native event error: ..."), never returned. Any thread may call.
void send(std::string_view name, const nlohmann::ordered_json& payload);
//! The same with a JSON null payload.
void send(std::string_view name);

//! As `send` for a payload the caller built as JSON; logs "publish native event error: ...".
void publish(std::string_view name, const nlohmann::ordered_json& payload);

}  // namespace tesvani::event
