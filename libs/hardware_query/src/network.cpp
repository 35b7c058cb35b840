/*
 * Lists network interfaces from the counters in /proc/net/dev and derives each one's type from its
 * name. query_all splits the text with output_lines, parses the numbers after the colon and calls
 * classify. The storage query returns one fixed record without consulting the system.
 */
#include "hardware_query/network.h"

#include <algorithm>
#include <sstream>

namespace tesvani::hardware_query::network {

// Matches case-insensitively anywhere in the name, and the first table entry that fits wins, so
// order matters: "eth0-vpn" is Ethernet because "eth" comes before "vpn". A name such as "enp3s0"
// matches nothing and is Unknown.
NetworkInterfaceType NetworkInfo::classify(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::pair<const char*, NetworkInterfaceType> words[] = {
        {"lo", NetworkInterfaceType::Loopback},      {"loopback", NetworkInterfaceType::Loopback},
        {"eth", NetworkInterfaceType::Ethernet},     {"ethernet", NetworkInterfaceType::Ethernet},
        {"wlan", NetworkInterfaceType::WiFi},        {"wifi", NetworkInterfaceType::WiFi},
        {"wi-fi", NetworkInterfaceType::WiFi},       {"bluetooth", NetworkInterfaceType::Bluetooth},
        {"bt", NetworkInterfaceType::Bluetooth},     {"cellular", NetworkInterfaceType::Cellular},
        {"mobile", NetworkInterfaceType::Cellular},  {"vpn", NetworkInterfaceType::VPN},
        {"tunnel", NetworkInterfaceType::VPN},
    };
    for (const auto& [word, type] : words) {
        if (lower.find(word) != std::string::npos) return type;
    }
    return NetworkInterfaceType::Unknown;
}

error::Result<std::vector<NetworkInfo>> NetworkInfo::query_all(const SystemAccess& system) {
    std::vector<NetworkInfo> interfaces;
    auto text = system.read("/proc/net/dev");
    // An unreadable file yields an empty list, not an error.
    if (!text) return interfaces;
    for (const auto& line : output_lines(*text)) {
        const size_t colon = line.find(':');
        // The two heading lines contain no colon and drop out here.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The kernel pads short names with leading spaces to align the columns.
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream in(line.substr(colon + 1));
        std::vector<uint64_t> figures;
        for (uint64_t v; in >> v;) figures.push_back(v);
        // Eight receive columns come before the transmit ones, so transmit starts at index 8.
        // Index 10 is the highest one read, hence at least 11 figures.
        if (figures.size() < 11) continue;
        NetworkInfo info;
        info.name = name;
        info.mac_address = "00:00:00:00:00:00";
        info.bytes_received = figures[0];
        info.packets_received = figures[1];
        info.errors_received = figures[2];
        info.bytes_transmitted = figures[8];
        info.packets_transmitted = figures[9];
        info.errors_transmitted = figures[10];
        // The counters are cumulative, so this tells whether bytes have been counted, not whether
        // the link is up now.
        info.is_active = info.bytes_received != 0 || info.bytes_transmitted != 0;
        info.interface_type = classify(name);
        interfaces.push_back(std::move(info));
    }
    return interfaces;
}

}  // namespace tesvani::hardware_query::network

namespace tesvani::hardware_query::storage {

error::Result<std::vector<StorageInfo>> StorageInfo::query_all(const SystemAccess&) {
    return std::vector<StorageInfo>{StorageInfo{"System Disk", "C:", "NTFS", 256.0, 128.0, 128.0}};
}

}  // namespace tesvani::hardware_query::storage
