/*
 * Answers HTTP requests on a loopback socket from one background thread, one connection at a time.
 * The socket already listens when a constructor returns, so base() is usable at once and early
 * clients wait in the backlog. For each client serve() reads the head and the announced body,
 * records them under a mutex, then sends the fixed or the routed reply. The destructor ends the
 * thread through a pipe whose read end is polled next to the sockets.
 */
#include "support/feed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace tesvani::test {
namespace {

// Guards target_ and request_, which the server thread writes while a test may read them. It is
// one mutex for the whole file, so separate servers share it too.
std::mutex TARGET_MUTEX;

}  // namespace

FeedServer::FeedServer(std::map<std::string, std::string> routes) : silent_(false), routes_(std::move(routes)) {
    start();
}

FeedServer::FeedServer(std::string reply, bool silent) : reply_(std::move(reply)), silent_(silent) { start(); }

void FeedServer::start() {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one, so servers running side by side
    // do not collide; getsockname() below learns which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error("bind");
    }
    socklen_t size = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listening socket and the pipe from its first step.
    thread_ = std::thread([this] { serve(); });
}

FeedServer::~FeedServer() {
    // The byte is never read back, so the pipe stays readable and both the poll in read_more() and
    // the next one in the outer loop see the stop.
    char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    // The thread polls these descriptors until it ends, so they may be closed only after the join.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::string FeedServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FeedServer::last_target() const {
    std::lock_guard lock(TARGET_MUTEX);
    return target_;
}

std::string FeedServer::last_request() const {
    std::lock_guard lock(TARGET_MUTEX);
    return request_;
}

std::string FeedServer::ok(const std::string& body, const std::string& type) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void FeedServer::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        // Reads more of the request; false once the client or the server stops.
        auto read_more = [&] {
            char buffer[4096];
            while (true) {
                pollfd wait[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                if (::poll(wait, 2, -1) < 0) continue;
                if (wait[1].revents) return false;
                auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) return false;
                request.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
        };
        while (request.find("\r\n\r\n") == std::string::npos && read_more()) {
        }
        // The body, as far as Content-Length announces it.
        if (auto head_end = request.find("\r\n\r\n"); head_end != std::string::npos) {
            std::size_t length = 0;
            // Both spellings are 16 characters long with colon and space, so at + 16 is the first
            // digit. A match behind the head belongs to the body and is ignored.
            for (auto name : {"Content-Length: ", "content-length: "}) {
                auto at = request.find(name);
                if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
            }
            while (request.size() < head_end + 4 + length && read_more()) {
            }
        }
        {
            std::lock_guard lock(TARGET_MUTEX);
            request_ = request;
            // For "GET /feed HTTP/1.1" the spaces are at 3 and 9, which gives the 5 characters
            // "/feed". Without two spaces the earlier target stays.
            auto first_space = request.find(' ');
            auto second_space = request.find(' ', first_space + 1);
            if (first_space != std::string::npos && second_space != std::string::npos) {
                target_ = request.substr(first_space + 1, second_space - first_space - 1);
            }
        }
        if (silent_) {
            pollfd wait{stop_[0], POLLIN, 0};
            ::poll(&wait, 1, -1);
            ::close(client);
            return;
        }
        std::string routed;
        if (!routes_.empty()) {
            std::lock_guard lock(TARGET_MUTEX);
            auto found = routes_.find(target_);
            routed = found != routes_.end() ? found->second
                                            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        std::string_view rest = routes_.empty() ? std::string_view(reply_) : std::string_view(routed);
        while (!rest.empty()) {
            // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client
            // that hung up into an error instead of a SIGPIPE that would end the test process.
            auto n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(client);
    }
}

}  // namespace tesvani::test
