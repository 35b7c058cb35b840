#pragma once

// A minimal blocking HTTP/1.1 and websocket client over loopback for black-box tests. Every read
// waits on the socket with a deadline; nothing sleeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::server::test {

constexpr auto DEADLINE = std::chrono::seconds(60);

inline bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (iequal(n, name)) return v;
        }
        return std::nullopt;
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& h : headers) n += iequal(h.first, name) ? 1 : 0;
        return n;
    }
};

class Connection {
public:
    //! Connects to 127.0.0.1:port, or [::1]:port when `ipv6`; a receive buffer size > 0 is set
    //! before connecting.
    explicit Connection(std::uint16_t port, int receive_buffer = 0, bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr = in6addr_loopback;
        const int connected =
            ipv6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                 : ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (connected != 0) {
            ::close(fd_);
            throw std::runtime_error("connect");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    //! Reads more bytes into the buffer; false on end of stream or when the deadline passes.
    bool fill(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(DEADLINE)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
        char chunk[65536];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    //! Reads one reply; a HEAD reply has no body whatever its Content-Length.
    HttpReply read_reply(bool head = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) throw std::runtime_error("no reply head");
        }
        HttpReply reply;
        std::string_view head_text(buffer_.data(), end);
        auto line_end = head_text.find("\r\n");
        auto status_line = head_text.substr(0, line_end);
        reply.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head_text.substr(line_end + 2);
        while (!rest.empty()) {
            auto next = rest.find("\r\n");
            auto line = rest.substr(0, next);
            auto colon = line.find(':');
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 2);
        }
        buffer_.erase(0, end + 4);
        std::size_t length = 0;
        if (auto cl = reply.header("content-length"); cl && !head) length = std::stoul(*cl);
        while (buffer_.size() < length) {
            if (!fill()) throw std::runtime_error("short body");
        }
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return reply;
    }

    //! True when the peer closed the connection (buffered bytes are discarded).
    bool closed_by_peer() {
        while (fill()) buffer_.clear();
        return true;
    }

    std::string& buffer() { return buffer_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buffer_;
};

//! The uid (and gid) of "nobody", the other user the tests connect as.
constexpr uid_t NOBODY = 65534;

//! The first status code a process of `uid` gets for "GET <target>" on 127.0.0.1:port, or 0
//! when the connection is closed without a reply; -1 when that user cannot be taken on here.
//! The client runs in a child process that, for another uid than ours, drops to that uid and gid
//! before it makes its socket, as `setpriv --reuid=nobody --regid=nogroup --clear-groups` would;
//! that needs root, which the CI has. The same client under our own uid is the control. The
//! child makes system calls only, so forking a threaded test is safe.
//! A `json` body makes it a POST of that JSON.
inline int status_as_user(std::uint16_t port, std::string_view target, uid_t uid, std::string_view json = {}) {
    const bool switch_user = uid != ::geteuid();
    if (switch_user && ::geteuid() != 0) return -1;
    std::string text = std::string(json.empty() ? "GET " : "POST ") + std::string(target) +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    if (!json.empty()) {
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
    }
    text += "\r\n";
    text += json;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(pipe_fds[0]);
        char answer[16] = "0";
        const auto group = static_cast<gid_t>(uid);
        if (switch_user && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                            ::setresuid(uid, uid, uid) != 0)) {
            ::_exit(2);
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
            pollfd p{fd, POLLIN, 0};
            char head[12] = {};
            std::size_t got = 0;
            while (got < sizeof head && ::poll(&p, 1, 60000) > 0) {
                auto n = ::recv(fd, head + got, sizeof head - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got >= 12) {
                answer[0] = head[9];
                answer[1] = head[10];
                answer[2] = head[11];
                answer[3] = '\0';
            }
        }
        [[maybe_unused]] auto written = ::write(pipe_fds[1], answer, sizeof answer);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char answer[16] = {};
    std::size_t got = 0;
    while (got < sizeof answer) {
        auto n = ::read(pipe_fds[0], answer + got, sizeof answer - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::atoi(answer);
}

//! A loopback port held by a listening socket, so that another bind to it fails.
class TakenPort {
public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("bind");
        }
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

//! A loopback port held by a listening socket of a process of `uid`: a child that drops to that
//! uid (as `status_as_user` does), listens on 127.0.0.1 at a port the system chooses and holds
//! it until this goes. `port()` is 0 where that user cannot be taken on (it needs root).
class TakenPortOfUser {
public:
    explicit TakenPortOfUser(uid_t uid) {
        if (uid != ::geteuid() && ::geteuid() != 0) return;
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(hold) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const auto group = static_cast<gid_t>(uid);
            if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                                       ::setresuid(uid, uid, uid) != 0)) {
                ::_exit(2);
            }
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            std::uint16_t port = 0;
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 1) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                port = ntohs(address.sin_port);
            }
            [[maybe_unused]] auto written = ::write(ready[1], &port, sizeof port);
            char byte;
            // Until the parent closes its end (or dies).
            [[maybe_unused]] auto got = ::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        if (child_ > 0 && ::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
        ::close(ready[0]);
    }
    ~TakenPortOfUser() {
        if (hold_ >= 0) ::close(hold_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    TakenPortOfUser(const TakenPortOfUser&) = delete;
    TakenPortOfUser& operator=(const TakenPortOfUser&) = delete;
    std::uint16_t port() const { return port_; }

private:
    pid_t child_ = -1;
    int hold_ = -1;
    std::uint16_t port_ = 0;
};

//! A listener on [::1]:port (0: one the system chooses), as another program would hold the
//! IPv6 twin of a loopback port. `held()` is false where the machine has no IPv6 loopback.
class TakenTwin {
public:
    explicit TakenTwin(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin6_port);
        }
    }
    ~TakenTwin() {
        if (fd_ >= 0) ::close(fd_);
    }
    TakenTwin(const TakenTwin&) = delete;
    TakenTwin& operator=(const TakenTwin&) = delete;
    bool held() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

//! One request with "Host: 127.0.0.1:<port>" unless `headers` names a Host.
inline HttpReply request(std::uint16_t port, std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string_view body = {}) {
    Connection c(port);
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers) {
        has_host = has_host || iequal(n, "host");
        text += n + ": " + v + "\r\n";
    }
    if (!has_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    text += body;
    c.send(text);
    return c.read_reply(method == "HEAD");
}

class WsClient {
public:
    //! Opens a websocket on /ws; `reply` holds the server's answer to the upgrade.
    explicit WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {},
                      int receive_buffer = 0, std::string target = "/ws")
        : connection_(port, receive_buffer) {
        std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
        connection_.send(text + "\r\n");
        reply = connection_.read_reply(true);
    }

    void send_frame(std::uint8_t opcode, std::string_view payload) {
        std::string frame;
        frame += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else if (payload.size() < 65536) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xFF);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        connection_.send(frame);
    }
    void send_text(std::string_view text) { send_frame(0x1, text); }

    //! The next text message (fragments joined); none when the connection ends or the
    //! deadline passes first.
    std::optional<std::string> read_text() {
        std::string message;
        std::uint8_t message_opcode = 0;
        while (true) {
            auto& b = connection_.buffer();
            while (b.size() < 2) {
                if (!connection_.fill()) return std::nullopt;
            }
            bool fin = (static_cast<std::uint8_t>(b[0]) & 0x80) != 0;
            auto opcode = static_cast<std::uint8_t>(b[0]) & 0x0F;
            std::uint64_t length = static_cast<std::uint8_t>(b[1]) & 0x7F;
            std::size_t offset = 2;
            if (length == 126 || length == 127) {
                std::size_t bytes = length == 126 ? 2 : 8;
                while (b.size() < 2 + bytes) {
                    if (!connection_.fill()) return std::nullopt;
                }
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<std::uint8_t>(b[2 + i]);
                offset += bytes;
            }
            while (b.size() < offset + length) {
                if (!connection_.fill()) return std::nullopt;
            }
            std::string payload = b.substr(offset, length);
            b.erase(0, offset + length);
            if (opcode == 0x8) return std::nullopt;
            if (opcode >= 0x8) continue;  // ping, pong
            if (opcode != 0x0) message_opcode = opcode;
            message += payload;
            if (!fin) continue;
            if (message_opcode == 0x1) return message;
            message.clear();
        }
    }

    Connection& connection() { return connection_; }
    HttpReply reply;

private:
    Connection connection_;
};

}  // namespace tesvani::server::test
