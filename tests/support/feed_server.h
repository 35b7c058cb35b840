#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace tesvani::test {

//! A loopback HTTP server that answers every GET with one canned reply, or (silent) reads the
//! request and never answers until it is destroyed. Runs on its own thread; nothing sleeps.
class FeedServer {
public:
    //! `reply` is the whole response (status line, headers, body).
    explicit FeedServer(std::string reply, bool silent = false);
    //! Answers each request target with its reply (whole responses), any other with 404.
    explicit FeedServer(std::map<std::string, std::string> routes);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    std::uint16_t port() const { return port_; }
    //! "http://127.0.0.1:<port>".
    std::string base() const;
    //! The request target of the last request read ("" before any).
    std::string last_target() const;
    //! The whole last request as read: head and the body its Content-Length announces.
    std::string last_request() const;

    //! A 200 reply carrying `body` with the given content type.
    static std::string ok(const std::string& body, const std::string& type = "application/json");

private:
    void start();
    void serve();

    std::string reply_;
    bool silent_;
    std::map<std::string, std::string> routes_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::string target_;
    mutable std::string request_;  // guarded by the server thread's join: read after requests end
    std::thread thread_;
};

}  // namespace tesvani::test
