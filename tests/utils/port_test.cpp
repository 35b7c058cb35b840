/*
 * The search for a free local port is run against ports that real listening sockets occupy. Held
 * takes a port and gives it back in its destructor, so its scope decides when the port counts as
 * free.
 */
#include "utils/port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesvani::utils::port {
namespace {

// A listener on 127.0.0.1 holding a port the system chose.
class Held {
public:
    Held() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // The port in the address is still 0, which makes the system choose one; getsockname then
        // reads it back. If a step fails, port_ stays 0 and the test's assertion stops it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~Held() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(UtilsPort, FindsFreePort) {
    EXPECT_EQ(get_local_port_free(0), 0);
    Held held;
    ASSERT_NE(held.port(), 0);
    EXPECT_FALSE(is_local_port_free(held.port()));
    // 65535 has no higher port to move on to.
    if (held.port() < 65535) {
        const auto found = get_local_port_free(held.port());
        EXPECT_GT(found, held.port());
        EXPECT_TRUE(is_local_port_free(found));
    }
    std::uint16_t free_port = 0;
    {
        // Closing at the end of this scope frees the port, so the search must answer its own
        // starting point.
        Held probe;
        free_port = probe.port();
    }
    EXPECT_EQ(get_local_port_free(free_port), free_port);
}

}  // namespace
}  // namespace tesvani::utils::port
