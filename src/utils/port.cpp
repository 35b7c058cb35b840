/*
 * Tests a port by opening and closing a real listener on it, and searches upward from a starting
 * port with that same test.
 */
#include "utils/port.h"

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesvani::utils::port {

bool is_local_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The same option a server listener sets, so a port in TIME_WAIT counts as free.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SO_REUSEADDR two sockets can both bind while neither listens, so a successful bind
    // alone does not prove the port usable.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                      ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

std::uint16_t get_local_port_free(std::uint16_t start) {
    if (start == 0) return 0;
    if (is_local_port_free(start)) return start;
    // The counter is wider than a port so that it can reach 65536 and end the loop; 16 bits would
    // wrap to 0.
    for (std::uint32_t port = start + 1u; port <= 65535; ++port) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(200'000'003));
        if (is_local_port_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    }
    return 65535;
}

}  // namespace tesvani::utils::port
