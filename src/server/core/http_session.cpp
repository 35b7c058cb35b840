#include "server/core/beast.h"

#include "server/app.h"
#include "server/error.h"
#include "utils/local_peer.h"
#include "utils/log.h"

#include <boost/beast/http/file_body.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tesvani::server::core {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server";
constexpr std::uint64_t BODY_LIMIT = 268'435'456;  // 256 MiB
constexpr std::uint32_t HEADER_LIMIT = 32 * 1024;
// The parser keeps a request head, and a chunked body's trailer, whole in the read buffer, so
// this bounds both. It stays below 64 KiB: a longer trailer field would not fit the field
// store, which then throws out of the I/O loop.
constexpr std::size_t BUFFER_LIMIT = 48 * 1024;
// Waiting for a request head (idle keep-alive included): browsers keep few connections and
// reopen them cheaply, so idle ones do not hold descriptors for long.
constexpr auto HEAD_TIMEOUT = std::chrono::seconds(30);
constexpr auto IO_TIMEOUT = std::chrono::seconds(300);
// After a refusal with input left unread, what is still read (and dropped) before closing: a
// close with unread input resets the connection, which can destroy the refusal in flight.
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t LINGER_LIMIT = 8 << 20;
constexpr std::string_view TOO_LARGE = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view HEAD_TOO_LARGE = "Request Header Fields Too Large";

Request to_request(const http::request<http::string_body>& in, const std::string& peer) {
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
    out.version = in.version();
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

// The status the session answers a request it cannot read with; 0 closes without a reply.
int refusal_status(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
    return 0;
}

std::string_view refusal_text(int status) {
    switch (status) {
        case 413:
            return TOO_LARGE;
        case 431:
            return HEAD_TOO_LARGE;
        default:
            return "Bad Request";
    }
}

bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == beast::error::timeout || ec == asio::error::connection_reset ||
           ec == asio::error::eof || ec == asio::error::bad_descriptor;
}

// Sends what the socket takes without waiting, from any thread (a blocking route's handler
// thread while its session waits): the client need not wait for the I/O thread to wake first.
class SendNow {
public:
    explicit SendNow(int fd) : fd_(fd) {}

    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        std::array<iovec, 16> parts;
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
            asio::const_buffer part = *it;
            if (part.size() == 0) continue;
            parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        while (true) {
            // No SIGPIPE: a client that reset the connection is an error value like any other.
            auto sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                ec = {};
                return static_cast<std::size_t>(sent);
            }
            if (errno == EINTR) continue;
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }

    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        auto sent = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return sent;
    }

private:
    int fd_;
};

// Whether the peer has closed or reset the connection. A request pipelined behind this one only
// makes it readable, which is no hang-up.
bool has_hung_up(int fd) {
    pollfd peer{fd, POLLRDHUP, 0};
    return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// How the reply of one request goes on the wire.
struct ReplyShape {
    unsigned version = 11;
    bool keep_alive = false;
    bool head = false;
};

// A blocking route's reply, made and sent as far as the socket takes it on the handler thread.
// It lives in the session's frame; the handler thread touches it only while the session waits.
struct PoolReply {
    // A websocket acceptance comes back unsent: the session hands the connection to the hub.
    std::optional<Reply> upgrade;
    std::optional<http::response<http::string_body>> response;
    // What the socket did not take at once is left in it for the session to send; none when
    // all of the reply went out.
    std::optional<http::response_serializer<http::string_body>> serializer;
    // The send failed: the connection is done.
    boost::system::error_code error;
};

// Runs the route on the handler pool, which also serialises the reply and sends it, and resumes
// the session on its own executor. The socket is the session's alone meanwhile: no other write
// is in flight and its timer is off (see Closer for closes from the listener).
asio::awaitable<void> complete_on_pool(const Shared& shared, Request& request,
                                       Admission admission, ReplyShape shape, int fd,
                                       PoolReply& out) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&shared, &request, &admission, shape, fd, &out, executor](auto handler) {
            shared.handlers.post([&shared, &request, admission = std::move(admission), shape, fd,
                                  &out, executor, handler = std::move(handler)]() mutable {
                // The socket stays open while the route runs: the session waits for it.
                request.caller_gone = [fd] { return has_hung_up(fd); };
                Reply reply = shared.app.complete(request, std::move(admission));
                request.caller_gone = nullptr;
                if (reply.websocket_accept) {
                    out.upgrade = std::move(reply);
                } else {
                    try {
                        auto& response = out.response.emplace(to_response(
                            std::move(reply), shape.version, shape.keep_alive, shape.head));
                        auto& serializer = out.serializer.emplace(response);
                        SendNow socket(fd);
                        http::write(socket, serializer, out.error);
                        if (out.error == asio::error::would_block) out.error = {};
                        if (serializer.is_done()) {
                            // Freed on the thread that made the body, which keeps the
                            // allocator's memory where it is used again.
                            out.serializer.reset();
                            out.response.reset();
                        }
                    } catch (const std::exception& e) {
                        utils::log::error(LOG_TARGET, "bug: the reply of {} could not be made: {}",
                                          request.path, e.what());
                        out.error = make_error_code(boost::system::errc::io_error);
                    }
                }
                asio::post(executor, std::move(handler));
            });
        },
        asio::use_awaitable);
}

asio::awaitable<void> write_simple(beast::tcp_stream& stream, int status, std::string_view text,
                                   unsigned version) {
    auto response = to_response(Reply::text(std::string(text), status), version, false, false);
    co_await http::async_write(stream, response, use_tuple);
}

// Ends the sending side, then drops what the client still sends, within bounds.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(LINGER_TIMEOUT);
    std::array<char, 16 * 1024> sink;
    std::size_t total = 0;
    while (total < LINGER_LIMIT) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        total += n;
    }
}

// Reads the rest of the body into an unnamed file of the route's spool folder.
asio::awaitable<boost::system::error_code> spool_body(beast::tcp_stream& stream,
                                                      beast::flat_buffer& buffer,
                                                      http::request_parser<http::string_body>& parser,
                                                      const Route& route, Request& request) {
    auto file = BodyFile::create(route.options.spool_folder());
    if (!file) {
        utils::log::error(LOG_TARGET, "{}", file.error().describe());
        co_return make_error_code(boost::system::errc::io_error);
    }
    http::request_parser<http::file_body> file_parser(std::move(parser));
    file_parser.body_limit(BODY_LIMIT);
    boost::system::error_code ec;
    beast::file_posix writer;
    // The parser's file closes its own descriptor; the request keeps the original.
    writer.native_handle(::dup(file->fd()));
    file_parser.get().body().reset(std::move(writer), ec);
    if (ec) co_return ec;
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, file_parser, use_tuple);
    if (read_ec) co_return read_ec;
    if (auto mapped = file->map(); !mapped) {
        utils::log::error(LOG_TARGET, "{}", mapped.error().describe());
        co_return make_error_code(boost::system::errc::io_error);
    }
    request.body_file.emplace(std::move(*file));
    co_return boost::system::error_code{};
}

asio::awaitable<void> serve(beast::tcp_stream stream, const Shared& shared, Connections::Id id) {
    // Lets the listener close this connection from another thread while it waits for a
    // request. Touched on the session's executor only.
    struct Closer {
        // Null once the session ends or hands the connection to the websocket hub.
        beast::tcp_stream* stream;
        // A handler thread may be sending on the socket: a close now could let the descriptor's
        // number go to a new connection under that send, so it waits for the reply.
        bool sending = false;
        bool asked = false;
    };
    auto handle = std::make_shared<Closer>(Closer{&stream});
    struct Registered {
        Connections& connections;
        Connections::Id id;
        ~Registered() { connections.remove(id); }
    } registered{shared.connections, id};
    bool open = shared.connections.bind(id, [executor = stream.get_executor(), weak = std::weak_ptr(handle)] {
        asio::post(executor, [weak] {
            auto closer = weak.lock();
            if (!closer || closer->stream == nullptr) return;
            if (closer->sending) {
                closer->asked = true;
                return;
            }
            boost::system::error_code ignored;
            closer->stream->socket().close(ignored);
        });
    });
    if (!open) co_return;

    std::string peer;
    {
        boost::system::error_code ec;
        auto endpoint = stream.socket().remote_endpoint(ec);
        if (!ec) peer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
    // Every loopback address is this machine: its users are told apart by their sockets' owner.
    if (auto uid = utils::local_peer::loopback_peer_uid(stream.socket().native_handle())) {
        peer = "uid " + std::to_string(*uid);
    }
    beast::flat_buffer buffer(BUFFER_LIMIT);
    bool unread_input = false;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        parser.header_limit(HEADER_LIMIT);
        stream.expires_after(HEAD_TIMEOUT);
        shared.connections.set_waiting(id, true);
        auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        shared.connections.set_waiting(id, false);
        auto started = std::chrono::steady_clock::now();
        if (is_quiet_end(head_ec)) break;
        if (head_ec) {
            if (int status = refusal_status(head_ec); status != 0) {
                auto request = to_request(parser.get(), peer);
                shared.app.log_rejected(request, status, std::chrono::steady_clock::now() - started);
                co_await write_simple(stream, status, refusal_text(status),
                                      status == 413 ? parser.get().version() : 11);
                unread_input = true;
            }
            break;
        }

        const auto& head = parser.get();
        bool keep_alive = head.keep_alive();
        bool is_head = head.method() == http::verb::head;
        unsigned version = head.version();
        auto request = to_request(head, peer);
        // Host, origin, route and token are checked on the head alone: nothing of a body is
        // read for a request that will be refused.
        auto admission = shared.app.admit(request);
        if (admission.reply) {
            bool body_left = !parser.is_done();
            auto reply = shared.app.complete(request, std::move(admission));
            bool again = keep_alive && !body_left;
            auto response = to_response(std::move(reply), version, again, is_head);
            stream.expires_after(IO_TIMEOUT);
            auto [write_ec, write_n] = co_await http::async_write(stream, response, use_tuple);
            unread_input = body_left;
            if (write_ec || !again) break;
            continue;
        }
        const Route& route = *admission.route;
        if (route.options.body_limit) {
            // A small record's route refuses a huge body on its announced length, before reading.
            if (parser.content_length() && *parser.content_length() > *route.options.body_limit) {
                shared.app.log_rejected(request, 413, std::chrono::steady_clock::now() - started);
                co_await write_simple(stream, 413, TOO_LARGE, version);
                unread_input = true;
                break;
            }
            parser.body_limit(*route.options.body_limit);
        }

        stream.expires_after(IO_TIMEOUT);
        if (head[http::field::expect] == "100-continue" && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            auto [ec, n] = co_await http::async_write(stream, go_on, use_tuple);
            if (ec) break;
        }
        bool spooled = false;
        if (!parser.is_done()) {
            boost::system::error_code body_ec;
            if (route.options.spool_folder) {
                spooled = true;
                body_ec = co_await spool_body(stream, buffer, parser, route, request);
            } else {
                auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
                body_ec = ec;
                if (!ec) request.body = std::move(parser.get().body());
            }
            if (body_ec) {
                if (int status = refusal_status(body_ec); status != 0) {
                    shared.app.log_rejected(request, status, std::chrono::steady_clock::now() - started);
                    co_await write_simple(stream, status, refusal_text(status), version);
                    unread_input = true;
                } else if (spooled && (body_ec == boost::system::errc::no_space_on_device ||
                                       body_ec == boost::system::errc::file_too_large)) {
                    // The disk is full: the client learns why instead of a closed connection.
                    utils::log::error(LOG_TARGET, "the body of {} could not be kept: {}", request.path, body_ec.message());
                    const auto reason = "Insufficient Storage: " + body_ec.message();
                    co_await write_simple(stream, 507, reason, version);
                    unread_input = true;
                } else if (body_ec == boost::system::errc::io_error) {
                    co_await write_simple(stream, 500, "Internal Server Error", version);
                }
                break;
            }
        }

        stream.expires_never();
        // Not a conditional expression: g++ 12 mishandles the lifetime of a co_await result
        // inside one.
        Reply reply;
        if (route.options.blocking) {
            PoolReply pooled;
            handle->sending = true;
            co_await complete_on_pool(shared, request, std::move(admission),
                                      ReplyShape{version, keep_alive, is_head},
                                      stream.socket().native_handle(), pooled);
            handle->sending = false;
            if (!pooled.upgrade) {
                if (pooled.error) break;
                if (pooled.serializer) {
                    stream.expires_after(IO_TIMEOUT);
                    auto [write_ec, write_n] =
                        co_await http::async_write(stream, *pooled.serializer, use_tuple);
                    if (write_ec) break;
                }
                if (!keep_alive || handle->asked) break;
                continue;
            }
            reply = std::move(*pooled.upgrade);
        } else {
            reply = shared.app.complete(request, std::move(admission));
        }
        if (reply.websocket_accept && !spooled) {
            handle->stream = nullptr;
            shared.connections.remove(id);
            start_ws_session(std::move(stream), parser.release());
            co_return;
        }
        auto response = to_response(std::move(reply), version, keep_alive, is_head);
        stream.expires_after(IO_TIMEOUT);
        auto [write_ec, write_n] = co_await http::async_write(stream, response, use_tuple);
        if (write_ec || !keep_alive) break;
    }
    handle->stream = nullptr;
    if (unread_input) {
        co_await linger(stream);
    } else {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

}  // namespace

void start_http_session(tcp::socket socket, const Shared& shared, Connections::Id id) {
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), shared, id),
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
