/*
 * Finds which user owns the other end of a TCP connection made on this machine, and from that
 * decides whether the connection may be served. A descriptor is first turned into a pair of
 * address and port ends; a peer that is not on loopback stops there. Otherwise the owner is asked
 * of the kernel over netlink, and the text tables under /proc are read when that gives no answer.
 * The verdict compares the owner with the effective uid of this process. The one state kept
 * between calls is the locked set of refusals already logged.
 */
#include "utils/local_peer.h"

#include "utils/log.h"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tesvani::utils::local_peer {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::utils::local_peer";
// Stands for "no owner found" in the set of logged refusals.
constexpr uid_t UNKNOWN = static_cast<uid_t>(-1);

// One side of the connection, as the kernel's tables key it.
struct End {
    int family = AF_INET;
    // IPv4 fills only the first word and leaves the rest zero, so 16 bytes can be copied for
    // either family.
    std::array<std::uint32_t, 4> address{};  // network order, as in sockaddr
    std::uint16_t port = 0;                   // host order
};

std::optional<End> to_end(const sockaddr_storage& storage) {
    End end;
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        end.family = AF_INET;
        end.address[0] = in.sin_addr.s_addr;
        end.port = ntohs(in.sin_port);
        return end;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        end.family = AF_INET6;
        std::memcpy(end.address.data(), &in6.sin6_addr, 16);
        end.port = ntohs(in6.sin6_port);
        return end;
    }
    return std::nullopt;
}

bool is_loopback(const End& end) {
    if (end.family == AF_INET) return (ntohl(end.address[0]) >> 24) == 127;
    const auto* bytes = reinterpret_cast<const unsigned char*>(end.address.data());
    static constexpr unsigned char LOOPBACK6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(bytes, LOOPBACK6, 16) == 0) return true;
    // An IPv4 peer of an IPv6 socket appears as ::ffff:a.b.c.d, so its first IPv4 byte is byte 12.
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes, MAPPED, 12) == 0 && bytes[12] == 127;
}

// The peer's socket is the one whose own end is our peer and whose remote end is us: asked of
// the kernel by that exact pair, which costs one round trip whatever the number of sockets.
std::optional<uid_t> uid_by_sock_diag(const End& peer, const End& local) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // Every failure in here ends as an empty result, which sends owner() on to the /proc tables.
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // Source is the peer because the socket sought is the peer's, not ours. Ports go back to
    // network order; the addresses never left it.
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(local.port);
    std::memcpy(message.request.id.idiag_src, peer.address.data(), 16);
    std::memcpy(message.request.id.idiag_dst, local.address.data(), 16);
    // The socket's cookie is not known here, so the kernel is told to match on addresses and ports
    // alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n;
        do {
            n = ::recv(fd, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        int length = static_cast<int>(n);
        // The test of n keeps a failed or empty read from being parsed. An error reply has another
        // message type and leaves uid empty; every path through the body breaks, so only the first
        // message counts.
        for (; n > 0 && NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            uid = found->idiag_uid;
            break;
        }
    }
    ::close(fd);
    return uid;
}

// One row of /proc/net/tcp or tcp6.
struct Row {
    // The views point into the buffers of find_row and hold only during the call of `wanted`.
    std::string_view local;
    std::string_view remote;
    std::string_view state;
    uid_t uid;
};

// The owner of the first row of the family's table that `wanted` accepts.
template <typename Wanted>
std::optional<uid_t> find_row(int family, Wanted wanted) {
    // A table that cannot be opened yields no lines, and so no owner.
    std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        char slot[16], local_text[64], remote_text[64], state[8], queues[40], timer[40], retransmits[16];
        unsigned long uid = 0;
        // Each width is one less than its buffer, leaving room for the terminating zero. The uid
        // is the eighth column, so a row that gives fewer fields is skipped.
        if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", slot, local_text,
                        remote_text, state, queues, timer, retransmits, &uid) != 8) {
            continue;
        }
        if (wanted(Row{local_text, remote_text, state, static_cast<uid_t>(uid)})) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

// The same through the text tables, for kernels or sandboxes without socket diagnostics.
// Addresses there are the raw 32-bit words of the address in hexadecimal, ports in host order.
std::optional<uid_t> uid_by_proc(const End& peer, const End& local) {
    auto address_text = [](const End& end) {
        if (end.family == AF_INET) return fmt::format("{:08X}:{:04X}", end.address[0], end.port);
        return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", end.address[0], end.address[1],
                           end.address[2], end.address[3], end.port);
    };
    // In the peer's own row the peer is the local column and we are the remote one.
    const auto own = address_text(peer);
    const auto remote = address_text(local);
    return find_row(peer.family, [&](const Row& row) { return row.local == own && row.remote == remote; });
}

// The refusals logged so far, by uid; guards `logged_`.
class Logged {
public:
    bool first(uid_t uid) {
        std::scoped_lock lock(mutex_);
        // insert reports true only when the uid was not in the set yet, so test and record are one
        // step under the lock.
        return logged_.insert(uid).second;
    }
    void reset() {
        std::scoped_lock lock(mutex_);
        logged_.clear();
    }

private:
    std::mutex mutex_;
    std::set<uid_t> logged_;
};

Logged& logged() {
    static Logged LOGGED;
    return LOGGED;
}

struct Ends {
    End peer;
    End local;
};

std::optional<Ends> ends_of(int fd) {
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t peer_length = sizeof peer;
    socklen_t local_length = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        return std::nullopt;
    }
    auto p = to_end(peer);
    auto l = to_end(local);
    // An end of another family, such as a Unix socket, has no entry in the TCP tables.
    if (!p || !l) return std::nullopt;
    return Ends{*p, *l};
}

std::optional<uid_t> owner(const Ends& ends) {
    if (auto uid = uid_by_sock_diag(ends.peer, ends.local)) return uid;
    return uid_by_proc(ends.peer, ends.local);
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int fd) {
    auto ends = ends_of(fd);
    if (!ends || !is_loopback(ends->peer)) return std::nullopt;
    return owner(*ends);
}

Verdict check(int fd, const char* server) {
    auto ends = ends_of(fd);
    // Ends that cannot be read do not leave here: they go on with no uid and are refused.
    if (ends && !is_loopback(ends->peer)) return Verdict::NotLoopback;
    auto uid = ends ? owner(*ends) : std::nullopt;
    if (uid && *uid == ::geteuid()) return Verdict::OwnUser;
    // With this process as uid 1000, two connections from uid 1001 are both refused but give one
    // log line. All unknown owners share the single UNKNOWN entry.
    if (logged().first(uid.value_or(UNKNOWN))) {
        if (uid) {
            utils::log::warn(LOG_TARGET,
                             "{}: closed a connection of uid {}: only the desktop user's own "
                             "processes are served on loopback",
                             server, *uid);
        } else {
            utils::log::warn(LOG_TARGET,
                             "{}: closed a loopback connection whose owner cannot be found",
                             server);
        }
    }
    return Verdict::Refused;
}

std::optional<uid_t> listener_uid(int family, std::uint16_t port) {
    // Four digits with the colon match the whole port and any local address: port 80 gives
    // ":0050".
    const auto suffix = fmt::format(":{:04X}", port);
    // 0A is LISTEN.
    return find_row(family, [&](const Row& row) { return row.state == "0A" && row.local.ends_with(suffix); });
}

void reset_logged() { logged().reset(); }

}  // namespace tesvani::utils::local_peer
