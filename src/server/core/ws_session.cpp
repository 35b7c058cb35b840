/*
 * Serves one websocket client from handshake to close. start_ws_session spawns the session on the
 * stream's executor; after the handshake and the greeting, one coroutine reads while another
 * writes, and they share the client queue, the list of replies and the finished flag without locks
 * because both run on one strand. The reader does not answer directly: it stores replies and wakes
 * the writer by cancelling a timer. When either side ends, finish() closes the socket, which makes
 * the other side's pending operation fail.
 */
#include "server/core/beast.h"

#include "server/ws/hub.h"
#include "utils/log.h"

#include <deque>
#include <exception>

namespace tesvani::server::core {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::ws";

// One websocket client. Everything here runs on the connection's strand; other threads reach
// it only through the client queue's wake callback, which posts to that strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    explicit WsSession(beast::tcp_stream stream)
        : ws_(std::move(stream)), wake_timer_(ws_.get_executor()) {}

    ~WsSession() {
        // The queue is still null when the handshake or the greeting failed. It is closed first so
        // that remove_closed() finds it closed.
        if (queue_) queue_->close();
        ws::remove_closed();
    }

    //! The client's life; the caller keeps the session alive until it ends.
    asio::awaitable<void> run(http::request<http::string_body> request) {
        auto self = shared_from_this();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.auto_fragment(false);
        auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
        if (accept_ec) co_return;

        ws_.text(true);
        auto greeting = ws::greeting();
        // Sent before the queue is registered and the writer starts, so the greeting comes first
        // and no two writes overlap on the stream, which Beast forbids.
        auto [greet_ec, greet_n] = co_await ws_.async_write(asio::buffer(greeting), use_tuple);
        if (greet_ec) {
            utils::log::error(LOG_TARGET, "Failed to send auth confirmation: {}", greet_ec.message());
            co_return;
        }

        // The session owns the queue and the queue's callback would own the session, so a shared
        // pointer here would form a cycle. A wake that arrives after the session is gone does
        // nothing.
        std::weak_ptr<WsSession> weak = self;
        auto executor = ws_.get_executor();
        queue_ = std::make_shared<ws::ClientQueue>([weak, executor] {
            asio::post(executor, [weak] {
                if (auto session = weak.lock()) session->wake();
            });
        });
        ws::update_sender(queue_);

        // The writer holds its own reference, so the session outlives run() until the writer has
        // returned from its last await.
        asio::co_spawn(
            executor, [self]() -> asio::awaitable<void> { co_await self->write_loop(); },
            asio::detached);
        co_await read_loop();
        finish();
    }

private:
    struct Outgoing {
        ws::ClientQueue::Frame frame;
        bool echo;
    };

    void wake() {
        if (queue_->is_closed()) {
            finish();
            return;
        }
        // If the writer is in the middle of a write there is no wait to cancel, yet nothing is
        // lost: it drains the queue again before it sleeps.
        wake_timer_.cancel();
    }

    // Ends the client: its queue closes (pending events are dropped) and the connection goes.
    void finish() {
        if (finished_) return;
        finished_ = true;
        queue_->close();
        ws::remove_closed();
        wake_timer_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    asio::awaitable<void> read_loop() {
        beast::flat_buffer buffer;
        while (!finished_) {
            auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
            if (ec) co_return;
            if (ws_.got_text()) {
                auto text = beast::buffers_to_string(buffer.data());
                if (auto reply = ws::answer(text)) {
                    echoes_.push_back(std::make_shared<const std::string>(std::move(*reply)));
                    wake_timer_.cancel();
                }
            }
            // Binary messages are dropped here too. Without this, the next message would be
            // appended to the old one.
            buffer.consume(buffer.size());
        }
    }

    asio::awaitable<void> write_loop() {
        while (!finished_) {
            std::deque<Outgoing> batch;
            for (auto& frame : queue_->drain()) batch.push_back({std::move(frame), false});
            for (auto& frame : echoes_) batch.push_back({std::move(frame), true});
            echoes_.clear();
            if (batch.empty()) {
                // No await lies between the drain and this wait, so no wake on the strand can slip
                // in unnoticed. The time point is never reached; only a cancel ends the wait.
                wake_timer_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_timer_.async_wait(use_tuple);
                continue;
            }
            for (const auto& item : batch) {
                // finish() may have run while the previous write was suspended. The batch owns its
                // frames, so their bytes stay valid during each write.
                if (finished_) co_return;
                ws_.text(true);
                auto [ec, n] = co_await ws_.async_write(asio::buffer(*item.frame), use_tuple);
                if (ec) {
                    // After finish() a failed write is the expected result of the closed socket
                    // and is not logged.
                    if (!finished_) {
                        utils::log::error(LOG_TARGET, "{}{}",
                                          item.echo ? "Failed to replay message: "
                                                    : "Failed to send message: ",
                                          ec.message());
                    }
                    finish();
                    co_return;
                }
            }
        }
    }

    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer wake_timer_;
    std::shared_ptr<ws::ClientQueue> queue_;
    std::vector<ws::ClientQueue::Frame> echoes_;
    bool finished_ = false;
};

}  // namespace

void start_ws_session(beast::tcp_stream stream, http::request<http::string_body> request) {
    auto executor = stream.get_executor();
    auto session = std::make_shared<WsSession>(std::move(stream));
    // The capture keeps the session alive, and `mutable` lets the request be moved on instead of
    // copied.
    auto client = [session, request = std::move(request)]() mutable -> asio::awaitable<void> {
        co_await session->run(std::move(request));
    };
    asio::co_spawn(executor, std::move(client), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            utils::log::error(LOG_TARGET, "bug: websocket session ended by: {}", e.what());
        } catch (...) {
        }
    });
}

}  // namespace tesvani::server::core
