#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tesvani::hardware_query::network {

enum class NetworkInterfaceType { Ethernet, WiFi, Bluetooth, Cellular, VPN, Loopback, Unknown };

//! One network interface with its running traffic totals.
struct NetworkInfo {
    std::string name;
    std::string mac_address;
    std::vector<std::string> ip_addresses;
    uint64_t bytes_received = 0;
    uint64_t bytes_transmitted = 0;
    uint64_t packets_received = 0;
    uint64_t packets_transmitted = 0;
    uint64_t errors_received = 0;
    uint64_t errors_transmitted = 0;
    bool is_active = false;
    NetworkInterfaceType interface_type = NetworkInterfaceType::Unknown;

    //! The interfaces of /proc/net/dev; never fails.
    static error::Result<std::vector<NetworkInfo>> query_all(const SystemAccess& system);
    //! The kind guessed from the name.
    static NetworkInterfaceType classify(const std::string& name);
};

}  // namespace tesvani::hardware_query::network

namespace tesvani::hardware_query::storage {

//! One storage device (the survey reports one fixed entry).
struct StorageInfo {
    std::string name;
    std::string mount_point;
    std::optional<std::string> file_system;
    double total_gb = 0;
    double available_gb = 0;
    double used_gb = 0;

    static error::Result<std::vector<StorageInfo>> query_all(const SystemAccess& system);
};

}  // namespace tesvani::hardware_query::storage
