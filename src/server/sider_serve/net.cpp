/*
 * Finds the IPv4 addresses of this machine that the side servers can listen on. The kernel's route
 * table names the interface of the default route, getifaddrs lists the addresses, and a filter
 * keeps those that the given reach allows. Addresses are held as numbers in host order until the
 * last step turns them into text.
 */
#include "server/sider_serve/net.h"

#include <fmt/core.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tesvani::server::sider_serve::net {
namespace {

std::optional<std::uint64_t> hex(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole field must be a number: an empty one, trailing characters or a value beyond 64
    // bits gives none, and so does a "0x" prefix, because parsing stops at the "x".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> default_interface(std::string_view route_table) {
    constexpr std::uint64_t RTF_UP_FLAG = 0x1;
    std::istringstream lines{std::string(route_table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    std::optional<std::string> best;
    std::uint64_t best_metric = std::numeric_limits<std::uint64_t>::max();
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        auto dest = hex(destination);
        auto netmask = hex(mask);
        auto flag_bits = hex(flags);
        auto metric_value = decimal(metric);
        if (!dest || !netmask || !flag_bits || !metric_value) continue;
        // A default route has both destination and mask zero, so the byte order of these two
        // columns does not matter here.
        if (*dest != 0 || *netmask != 0 || (*flag_bits & RTF_UP_FLAG) == 0) continue;
        // The comparison is strict, so the first listed route wins a tie: metrics 600, 100, 100
        // choose the second line. Testing `best` first lets even a route with the largest metric
        // be chosen.
        if (!best || *metric_value < best_metric) {
            best = name;
            best_metric = *metric_value;
        }
    }
    return best;
}

bool is_servable(std::uint32_t ipv4, Reach reach) {
    const auto first = ipv4 >> 24;
    if (ipv4 == 0 || first == 127 || (first >= 224 && first <= 239)) return false;
    if (reach == Reach::Public) return true;
    const auto in = [ipv4](std::uint32_t network, int bits) { return (ipv4 >> (32 - bits)) == (network >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16);
}

std::vector<std::uint32_t> choose_addresses(const std::vector<InterfaceAddress>& addresses,
                                            const std::optional<std::string>& default_name, Reach reach) {
    std::vector<std::uint32_t> out;
    for (const auto& address : addresses) {
        // There is no fallback to other interfaces: if the default one has no servable address,
        // the result is empty.
        if (default_name && address.interface != *default_name) continue;
        if (address.ipv4 && is_servable(*address.ipv4, reach)) out.push_back(*address.ipv4);
    }
    return out;
}

std::string to_text(std::uint32_t ipv4) {
    return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 0xff, (ipv4 >> 8) & 0xff, ipv4 & 0xff);
}

std::vector<std::string> get_net(Reach reach) {
    std::ifstream file("/proc/net/route");
    std::string table;
    // An unreadable route table leaves the text empty, so no default interface is found and the
    // addresses of all interfaces are considered.
    if (file) table.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    auto default_name = default_interface(table);

    std::vector<InterfaceAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        InterfaceAddress address{entry->ifa_name, std::nullopt};
        if (entry->ifa_addr->sa_family == AF_INET) {
            // The socket address is in network order; the range checks and to_text need host
            // order.
            address.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        } else if (entry->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        addresses.push_back(std::move(address));
    }
    ::freeifaddrs(list);

    std::vector<std::string> out;
    for (auto ipv4 : choose_addresses(addresses, default_name, reach)) out.push_back(to_text(ipv4));
    return out;
}

}  // namespace tesvani::server::sider_serve::net
