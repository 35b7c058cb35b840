#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

// Who is at the other end of a TCP connection made on this machine: the loopback servers serve
// only the desktop user's own processes.
namespace tesvani::utils::local_peer {

//! The uid owning the peer socket of the connected TCP socket `fd` when the peer's address is a
//! loopback address; none when it is not, or when the owner cannot be found. Asks the kernel's
//! socket diagnostics, then /proc/net/tcp and tcp6. Never blocks on the network.
std::optional<uid_t> loopback_peer_uid(int fd);

enum class Verdict {
    //! The peer is not on a loopback address: this check does not apply.
    NotLoopback,
    //! A process of this program's user.
    OwnUser,
    //! Another user, or an owner that cannot be found.
    Refused,
};

//! Whether the connection on `fd` may be served. A refusal is logged once per uid (and once for
//! an owner that cannot be found) for the life of the process, naming `server`.
Verdict check(int fd, const char* server);

//! The uid of a process listening on TCP `port` of the address family `family` (AF_INET or
//! AF_INET6), read from /proc/net/tcp or tcp6; none when no listener is found.
std::optional<uid_t> listener_uid(int family, std::uint16_t port);

//! Forgets which refusals were logged (for tests).
void reset_logged();

}  // namespace tesvani::utils::local_peer
