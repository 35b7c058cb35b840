#pragma once

// The one alias header of the network core. Only the listener and the session sources include it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/core/connections.h"
#include "server/core/handler_pool.h"

#include <memory>

namespace tesvani::server {
class App;
}

namespace tesvani::server::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

//! What every session of one server shares; lives as long as the server's threads.
struct Shared {
    const App& app;
    HandlerPool& handlers;
    Connections& connections;
};

//! Serves HTTP on an accepted connection (on its own strand) until it closes or upgrades. `id`
//! is the connection's entry in `shared.connections`; the session removes it when it ends.
void start_http_session(tcp::socket socket, const Shared& shared, Connections::Id id);
//! Accepts the websocket upgrade `request` on `stream` and runs the client's hub loop.
void start_ws_session(beast::tcp_stream stream, http::request<http::string_body> request);

}  // namespace tesvani::server::core
