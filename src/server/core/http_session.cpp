#include "server/core/beast.h"

#include "server/app.h"
#include "server/error.h"
#include "utils/log.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <chrono>
#include <exception>

namespace tesvani::server::core {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";
constexpr std::uint64_t BODY_LIMIT = 268'435'456;  // 256 MiB for bodies read whole
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(300);
constexpr std::string_view TOO_LARGE = "Failed to buffer the request body: length limit exceeded";

Request to_request(http::request<http::string_body>& in, const std::string& peer) {
    Request out;
    out.method_text = std::string(in.method_string());
    out.method = method_from_name(out.method_text);
    out.target = std::string(in.target());
    auto question = out.target.find('?');
    out.path = out.target.substr(0, question);
    if (question != std::string::npos) out.query = out.target.substr(question + 1);
    for (const auto& field : in) {
        out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    out.body = std::move(in.body());
    out.peer = peer;
    out.websocket_upgrade = websocket::is_upgrade(in);
    return out;
}

http::response<http::string_body> to_response(Reply reply, unsigned version, bool keep_alive,
                                              bool head) {
    http::response<http::string_body> out{static_cast<http::status>(reply.status), version};
    if (!reply.content_type.empty()) out.set(http::field::content_type, reply.content_type);
    for (auto& header : reply.headers) out.insert(header.name, header.value);
    auto size = reply.body.size();
    if (!head) out.body() = std::move(reply.body);
    out.keep_alive(keep_alive);
    out.content_length(size);
    return out;
}

// Runs the app on the handler pool and resumes the session on its own executor.
asio::awaitable<Reply> handle_on_pool(const Shared& shared, Request& request) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        [&shared, &request, executor](auto handler) {
            asio::post(shared.handlers, [&shared, &request, executor,
                                         handler = std::move(handler)]() mutable {
                Reply reply = shared.app.handle(request);
                asio::post(executor, [handler = std::move(handler),
                                      reply = std::move(reply)]() mutable {
                    std::move(handler)(std::move(reply));
                });
            });
        },
        asio::use_awaitable);
}

asio::awaitable<void> write_simple(beast::tcp_stream& stream, int status, std::string_view text,
                                   unsigned version) {
    auto response = to_response(Reply::text(std::string(text), status), version, false, false);
    co_await http::async_write(stream, response, use_tuple);
}

asio::awaitable<void> serve(beast::tcp_stream stream, const Shared& shared) {
    std::string peer;
    {
        boost::system::error_code ec;
        auto endpoint = stream.socket().remote_endpoint(ec);
        if (!ec) peer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        parser.header_limit(HEADER_LIMIT);
        stream.expires_after(IDLE_TIMEOUT);
        auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        auto started = std::chrono::steady_clock::now();
        if (head_ec == http::error::end_of_stream || head_ec == asio::error::operation_aborted ||
            head_ec == beast::error::timeout || head_ec == asio::error::connection_reset ||
            head_ec == asio::error::eof) {
            break;
        }
        if (head_ec) {
            if (head_ec == http::error::body_limit) {
                auto request = to_request(parser.get(), peer);
                shared.app.log_rejected(request, 413, std::chrono::steady_clock::now() - started);
                co_await write_simple(stream, 413, TOO_LARGE, parser.get().version());
            } else if (head_ec.category() == http::make_error_code(http::error::bad_target).category()) {
                auto request = to_request(parser.get(), peer);
                shared.app.log_rejected(request, 400, std::chrono::steady_clock::now() - started);
                co_await write_simple(stream, 400, "Bad Request", 11);
            }
            break;
        }
        if (parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            auto [ec, n] = co_await http::async_write(stream, go_on, use_tuple);
            if (ec) break;
        }
        if (!parser.is_done()) {
            auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (body_ec == http::error::body_limit) {
                auto request = to_request(parser.get(), peer);
                shared.app.log_rejected(request, 413, std::chrono::steady_clock::now() - started);
                co_await write_simple(stream, 413, TOO_LARGE, parser.get().version());
                break;
            }
            if (body_ec) break;
        }

        auto& incoming = parser.get();
        bool keep_alive = incoming.keep_alive();
        bool head = incoming.method() == http::verb::head;
        unsigned version = incoming.version();
        auto request = to_request(incoming, peer);
        stream.expires_never();
        Reply reply = co_await handle_on_pool(shared, request);
        if (reply.websocket_accept) {
            start_ws_session(std::move(stream), parser.release());
            co_return;
        }
        auto response = to_response(std::move(reply), version, keep_alive, head);
        stream.expires_after(IDLE_TIMEOUT);
        auto [write_ec, write_n] = co_await http::async_write(stream, response, use_tuple);
        if (write_ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

void start_http_session(tcp::socket socket, const Shared& shared) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), shared),
                   [](std::exception_ptr error) {
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           utils::log::error(LOG_TARGET, "bug: http session ended by: {}", e.what());
                       } catch (...) {
                           utils::log::error(LOG_TARGET, "bug: http session ended by an exception");
                       }
                   });
}

}  // namespace tesvani::server::core
