#pragma once

#include "utils/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small MCP transport of the HTTP + server-sent-events kind: GET /sse opens a session's event
// stream, POST /message?sessionId= carries the client's JSON-RPC messages, whose answers go out
// on the stream. Plain sockets and one thread per connection: it serves one desktop's
// assistants, not the network.
namespace tesvani::mcp_server {

//! Answers one JSON-RPC message (the body of a POST); returns the messages to send on the
//! session's stream (none for notifications). Runs on the POSTing connection's thread.
using MessageHandler = std::function<std::vector<std::string>(const std::string& body)>;

struct TransportOptions {
    std::string address = "127.0.0.1";
    //! 0 lets the system choose.
    std::uint16_t port = 10246;
    //! How often an idle stream gets a "ping" notification.
    std::chrono::milliseconds ping_interval{15'000};
    //! Open connections; at the cap a new one closes the one that has waited longest for its
    //! request, and event streams take at most half.
    std::size_t max_connections = 64;
    //! The time a request's head and body have to arrive in; a slower client is closed.
    std::chrono::milliseconds request_timeout{10'000};
    //! The time one write to a client may block; a client that stops reading is closed.
    std::chrono::milliseconds send_timeout{10'000};
    std::size_t max_body = 4 * 1024 * 1024;
    //! Messages waiting on one stream; a client that reads none loses its session beyond this.
    std::size_t max_queued = 256;
};

//! A listening transport; stops and joins its threads when destroyed.
class Transport {
public:
    //! Binds and starts serving. Fails with the bind error.
    static utils::Result<std::unique_ptr<Transport>> start(TransportOptions options,
                                                           MessageHandler handler);
    ~Transport();
    std::uint16_t port() const;
    //! Stops accepting, closes every connection and waits for their threads.
    void stop();

    struct Impl;

private:
    explicit Transport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

//! Whether a Host header names the transport itself ("127.0.0.1:port", "localhost:port" or
//! "[::1]:port").
bool is_own_host(std::string_view host, std::uint16_t port);
//! Whether an Origin is the transport's own: http://127.0.0.1:port, and, unless another program
//! holds [::1]:port (`twin_trusted` false), the same on localhost and [::1].
bool is_own_origin(std::string_view origin, std::uint16_t port, bool twin_trusted = true);

}  // namespace tesvani::mcp_server
