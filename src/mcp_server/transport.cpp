/*
 * Serves MCP over HTTP with server-sent events. One listener thread accepts sockets and gives each
 * its own detached thread, which reads a single request. GET /sse opens a session and stays to
 * send its queue; POST /message runs the handler and puts the answers in the queue of the session
 * it names, so a reply travels on the stream and not on the POST. Queues, sessions and open
 * sockets share one mutex and one condition variable. `start` has the port bound before the
 * listener runs, and `stop` ends the listener first, then waits for the connection threads.
 */
#include "mcp_server/transport.h"

#include "server/cross_site.h"
#include "utils/local_peer.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tesvani::mcp_server {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::mcp_server";
constexpr std::size_t MAX_HEAD = 16 * 1024;

// Filled by the threads of POST /message and drained by the one thread in `stream`, under
// `Impl::mutex`. `closed` is set when the queue grows too long and makes that thread end.
struct Session {
    std::deque<std::string> queue;
    bool closed = false;
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Ignores case and gives the first match. The view points into `headers`, so it must not
    // outlive the request.
    std::optional<std::string_view> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return std::nullopt;
    }
};

// A random id with the version and variant bits of a UUID v4 set over the random ones: a third
// group of abcd becomes 4bcd, a fourth of ffff becomes bfff.
std::string uuid_v4() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high = random();
    std::uint64_t low = random();
    high = (high & ~0xF000ULL) | 0x4000ULL;
    low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                       high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFULL);
}

// Repeats until all bytes are out, as `send` may take only part. False means the send failed or
// took longer than the send timeout that `admit` sets; `MSG_NOSIGNAL` keeps a closed peer from
// ending the process by SIGPIPE.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string reply(int status, std::string_view reason, std::string_view type, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, reason, type, body.size(), body);
}

// "%2F" gives 2 * 16 + 15 = 47, "/". An incomplete or non-hex escape such as "%4" or "%zz" stays
// as written, and "+" becomes a blank.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// The first pair with this key wins. A key without "=" gives an empty string, a missing key none.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

bool is_own_host(std::string_view host, std::uint16_t port) {
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (host == fmt::format("{}:{}", name, port)) return true;
    }
    return false;
}

// Browsers may open "localhost" over IPv6, so that name and [::1] count as own only while no other
// program holds the IPv6 port.
bool is_own_origin(std::string_view origin, std::uint16_t port, bool twin_trusted) {
    if (origin == fmt::format("http://127.0.0.1:{}", port)) return true;
    if (!twin_trusted) return false;
    for (std::string_view name : {"localhost", "[::1]"}) {
        if (origin == fmt::format("http://{}:{}", name, port)) return true;
    }
    return false;
}

// Shared by the listener and the connection threads through a plain pointer, so it must outlive
// them; `stop` waits for that. The settings and sockets above the mutex are set in `start` before
// the listener runs and are then read without a lock. `handler` may run on several threads at
// once.
struct Transport::Impl {
    TransportOptions options;
    MessageHandler handler;
    int listen_fd = -1;
    // The IPv6 twin of the port: held so that no other user serves a page there that a browser
    // opening "localhost" would take for ours; -1 when it cannot be held.
    int twin_fd = -1;
    // Another program holds the twin: pages of "localhost" may be its own.
    bool twin_taken = false;
    // A pipe whose only use is to break the listener's `poll`: `stop` writes a byte.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread listener;

    // Guards everything below.
    std::mutex mutex;
    // One signal for three changes: answers queued, `stopping` set, `running` lowered. Waiters
    // check their own condition again, and `notify_all` is needed as any of them may be the one
    // concerned.
    std::condition_variable changed;
    bool stopping = false;
    struct Connection {
        // Still reading its request: the kind the cap may close.
        bool waiting = true;
        bool evicted = false;
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    };
    std::map<int, Connection> open_fds;
    // Connection threads not yet finished; raised in `admit`, before the thread exists, so that
    // `stop` cannot miss one.
    std::size_t running = 0;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;

    void accept_loop();
    bool admit(int fd);
    void serve(int fd);
    std::optional<HttpRequest> read_request(int fd);
    void stream(int fd);
    void message(int fd, const HttpRequest& request);
};

// Gives none for a malformed or oversized request, a closed socket or a timeout; `serve` answers
// them all with 400. One deadline covers head and body together.
std::optional<HttpRequest> Transport::Impl::read_request(int fd) {
    std::string data;
    char buffer[8192];
    const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
    // One read before the deadline: a client that sends too slowly or nothing at all is let go.
    auto receive = [&]() -> ssize_t {
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            pollfd ready{fd, POLLIN, 0};
            int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return -1;
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_HEAD) return std::nullopt;
        auto n = receive();
        if (n <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // The last read may have brought the end of a head far above the limit.
    if (head_end + 4 > MAX_HEAD) return std::nullopt;
    HttpRequest request;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    auto first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    request.method = std::string(first.substr(0, sp1));
    auto target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        auto line = rest.substr(0, end);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    // Only a body with Content-Length is read below; a chunked one would be taken for an empty
    // body.
    if (request.header("transfer-encoding")) return std::nullopt;
    std::size_t length = 0;
    if (auto text = request.header("content-length")) {
        // The whole value must be digits: "12x", "-1", an empty one and a number too large for
        // `size_t` are refused. The size limit is checked here, before any more of the body is
        // read.
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
        if (ec != std::errc() || ptr != text->data() + text->size() || length > options.max_body) {
            return std::nullopt;
        }
    }
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        auto n = receive();
        if (n <= 0) return std::nullopt;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes past the announced length are dropped: 14 received for a length of 10 leave 10.
    request.body.resize(length);
    return request;
}

// Runs for the whole life of an event stream, keeping its thread. It ends on `stopping`, a closed
// session, a failed send or a client that left, and then removes the session.
void Transport::Impl::stream(int fd) {
    auto session = std::make_shared<Session>();
    const auto id = uuid_v4();
    {
        std::lock_guard lock(mutex);
        // At most half of the connections may be streams, but at least one, as each POST needs a
        // connection of its own: a limit of 64 allows 32.
        if (sessions.size() >= std::max<std::size_t>(1, options.max_connections / 2)) {
            send_all(fd, reply(503, "Service Unavailable", "text/plain; charset=utf-8", "Too many sessions"));
            return;
        }
        // Registered before the client learns the id, or a quick POST could be answered with 404.
        sessions.emplace(id, session);
    }
    bool alive = send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                          "Cache-Control: no-cache\r\nConnection: keep-alive\r\n"
                                          "X-Session-Id: {}\r\n\r\n"
                                          "event: endpoint\ndata: /message?sessionId={}\n\n",
                                          id, id));
    auto next_ping = std::chrono::steady_clock::now() + options.ping_interval;
    while (alive) {
        std::deque<std::string> out;
        {
            std::unique_lock lock(mutex);
            changed.wait_until(lock, next_ping, [&] { return stopping || session->closed || !session->queue.empty(); });
            // Leaves at once, so answers still queued are dropped.
            if (stopping || session->closed) break;
            // Takes the whole queue, so that the slow sends happen without the lock.
            out.swap(session->queue);
        }
        // Answers do not move `next_ping`: if some are sent as it falls due, the next round wakes
        // at once and pings.
        if (out.empty() && std::chrono::steady_clock::now() >= next_ping) {
            out.push_back(R"({"jsonrpc":"2.0","method":"ping"})");
            next_ping = std::chrono::steady_clock::now() + options.ping_interval;
        }
        for (const auto& message : out) {
            // A blank line ends an event and a line break ends the data, so `message` has to be a
            // single line.
            if (!send_all(fd, fmt::format("event: message\ndata: {}\n\n", message))) {
                alive = false;
                break;
            }
        }
        // A client that went away shows as a readable socket with nothing to read.
        pollfd probe{fd, POLLIN, 0};
        if (::poll(&probe, 1, 0) > 0) {
            char byte;
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) alive = false;
        }
    }
    std::lock_guard lock(mutex);
    sessions.erase(id);
}

void Transport::Impl::message(int fd, const HttpRequest& request) {
    auto id = query_value(request.query, "sessionId");
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex);
        if (id) {
            auto it = sessions.find(*id);
            if (it != sessions.end()) session = it->second;
        }
    }
    if (!session) {
        send_all(fd, reply(404, "Not Found", "text/plain; charset=utf-8", "Session not found"));
        return;
    }
    // Called without the lock, so a long tool call holds up no other connection. The `shared_ptr`
    // keeps the session valid if its stream ends meanwhile; the answers then go nowhere.
    auto answers = handler(request.body);
    {
        std::lock_guard lock(mutex);
        for (auto& answer : answers) session->queue.push_back(std::move(answer));
        // A client that posts but does not read its stream is cut off: with a limit of 10, the
        // eleventh waiting answer closes the session.
        if (session->queue.size() > options.max_queued) session->closed = true;
    }
    changed.notify_all();
    send_all(fd, reply(202, "Accepted", "text/plain; charset=utf-8", "Accepted"));
}

// Checks in order: a readable request, the Host, the origin marks, then method and path, so a
// refused page never reaches the handler.
void Transport::Impl::serve(int fd) {
    auto request = read_request(fd);
    {
        std::lock_guard lock(mutex);
        // From here on `admit` no longer picks this connection to make room.
        open_fds[fd].waiting = false;
    }
    if (!request) {
        send_all(fd, reply(400, "Bad Request", "text/plain; charset=utf-8", "Bad Request"));
        return;
    }
    // A page of another site that resolves its name to 127.0.0.1 must not reach the tools.
    auto host = request->header("host");
    if (!host || !is_own_host(*host, port)) {
        send_all(fd, reply(403, "Forbidden", "text/plain; charset=utf-8", "Host not allowed"));
        return;
    }
    // Nor may any page of another origin, by a form, an image, a link or a script.
    server::cross_site::Marks marks{request->header("sec-fetch-site"), request->header("origin"),
                                    request->header("referer")};
    if (auto reason = server::cross_site::refusal(
            marks, [this](std::string_view origin) { return is_own_origin(origin, port, !twin_taken); })) {
        send_all(fd, reply(403, "Forbidden", "text/plain; charset=utf-8", *reason));
        return;
    }
    if (request->method == "GET" && request->path == "/sse") {
        stream(fd);
    } else if (request->method == "POST" && request->path == "/message") {
        message(fd, *request);
    } else if (request->path == "/sse" || request->path == "/message") {
        send_all(fd, reply(405, "Method Not Allowed", "text/plain; charset=utf-8", "Method Not Allowed"));
    } else {
        send_all(fd, reply(404, "Not Found", "text/plain; charset=utf-8", "Not Found"));
    }
}

bool Transport::Impl::admit(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    std::size_t live = 0;
    auto oldest = open_fds.end();
    for (auto it = open_fds.begin(); it != open_fds.end(); ++it) {
        // Already shut down, so it counts neither as live nor as a candidate.
        if (it->second.evicted) continue;
        ++live;
        if (it->second.waiting && (oldest == open_fds.end() || it->second.since < oldest->second.since)) oldest = it;
    }
    if (live >= options.max_connections) {
        // Idle sockets must not lock new clients out: the one that waited longest for its request
        // makes room. Its thread sees the socket closed and ends.
        if (oldest == open_fds.end()) return false;
        // Marked so it is not counted again; only shut down, not closed, as its own thread still
        // uses the descriptor and closes it.
        oldest->second.evicted = true;
        ::shutdown(oldest->first, SHUT_RDWR);
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(options.send_timeout).count();
    // `timeval` wants seconds and microseconds apart: 1500 ms is 1500000 microseconds, giving 1
    // and 500000.
    timeval send_limit{static_cast<time_t>(timeout / 1'000'000), static_cast<suseconds_t>(timeout % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    ++running;
    open_fds[fd] = Connection{};
    return true;
}

void Transport::Impl::accept_loop() {
    while (true) {
        pollfd fds[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {twin_fd, POLLIN, 0}};
        if (::poll(fds, twin_fd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        // If both are ready, IPv4 goes first and the next `poll` reports the twin again.
        const int ready = fds[1].revents != 0 ? listen_fd : twin_fd;
        int fd = ::accept4(ready, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The tools read the library and hand out links to its files: only the desktop
        // user's own processes are served on loopback.
        if (utils::local_peer::check(fd, "MCP server") == utils::local_peer::Verdict::Refused ||
            !admit(fd)) {
            ::close(fd);
            continue;
        }
        std::thread([this, fd] {
            serve(fd);
            // Notified under the lock: once it is released, `stop` may destroy this object.
            std::lock_guard lock(mutex);
            // Erased before the close: the system may give the same number to the next accepted
            // socket.
            open_fds.erase(fd);
            ::close(fd);
            --running;
            changed.notify_all();
        }).detach();
    }
}

namespace {

// Needs `impl.port` already resolved. A twin that is held is also served by `accept_loop`; one
// that is not leaves `twin_fd` at -1.
void hold_twin(Transport::Impl& impl) {
    impl.twin_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.twin_fd < 0) return;
    int one = 1;
    ::setsockopt(impl.twin_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(impl.twin_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(impl.port);
    address.sin6_addr = in6addr_loopback;
    if (::bind(impl.twin_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(impl.twin_fd, 64) == 0) {
        return;
    }
    // Kept now, as `close` may change `errno`.
    const int failure = errno;
    ::close(impl.twin_fd);
    impl.twin_fd = -1;
    // Without IPv6 loopback there is no twin for anyone to hold.
    if (failure == EADDRNOTAVAIL || failure == EAFNOSUPPORT) return;
    impl.twin_taken = true;
    auto holder = fmt::format("[::1]:{} is held by another program", impl.port);
    if (auto uid = utils::local_peer::listener_uid(AF_INET6, impl.port)) holder += fmt::format(" (uid {})", *uid);
    utils::log::error(LOG_TARGET, "{}: pages of localhost:{} are not trusted, only http://127.0.0.1:{}",
                      holder, impl.port, impl.port);
}

}  // namespace

// Returns only once the port is bound and the listener started, so a bind failure reaches the
// caller as an error.
utils::Result<std::unique_ptr<Transport>> Transport::start(TransportOptions options, MessageHandler handler) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->handler = std::move(handler);
    impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return utils::Error(std::strerror(errno));
    int one = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(impl->options.port);
    if (::inet_pton(AF_INET, impl->options.address.c_str(), &address.sin_addr) != 1) {
        ::close(impl->listen_fd);
        return utils::Error(fmt::format("invalid address {}", impl->options.address));
    }
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl->listen_fd, 64) != 0) {
        const int failure = errno;
        auto message = fmt::format("bind {}:{}: {}", impl->options.address, impl->options.port, std::strerror(failure));
        if (failure == EADDRINUSE) {
            if (auto uid = utils::local_peer::listener_uid(AF_INET, impl->options.port)) {
                message += fmt::format(" (held by uid {})", *uid);
            }
        }
        ::close(impl->listen_fd);
        return utils::Error(message);
    }
    // Reads back the real port, which differs from the requested one when that was 0; the Host and
    // origin checks and the twin depend on it.
    socklen_t length = sizeof address;
    ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    impl->port = ntohs(address.sin_port);
    if (impl->options.address == "127.0.0.1") hold_twin(*impl);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
        ::close(impl->listen_fd);
        return utils::Error(std::strerror(errno));
    }
    // The `Impl` stays at its heap address when the `unique_ptr` moves into the `Transport`, so
    // the pointer stays good.
    auto* raw = impl.get();
    impl->listener = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transport::~Transport() { stop(); }

std::uint16_t Transport::port() const { return impl_->port; }

// Blocks until all connection threads are done, running handlers included, so calling it from a
// handler would wait forever. A second call returns at once, as the listener was joined.
void Transport::stop() {
    if (!impl_->listener.joinable()) return;
    [[maybe_unused]] auto written = ::write(impl_->wake[1], "x", 1);
    // Joined first, so that no new connection can appear in `open_fds` below.
    impl_->listener.join();
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes threads waiting in `recv` or `poll`; streams asleep on `changed` need the
    // `notify_all`.
    for (const auto& [fd, connection] : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
    impl_->changed.wait(lock, [this] { return impl_->running == 0; });
    lock.unlock();
    ::close(impl_->listen_fd);
    if (impl_->twin_fd >= 0) ::close(impl_->twin_fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    utils::log::debug(LOG_TARGET, "transport stopped");
}

}  // namespace tesvani::mcp_server
