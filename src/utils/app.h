#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The version record shown by the web interface.
namespace tesvani::utils::app {

//! The main processor.
struct Processor {
    std::uint64_t frequency = 0;  // MHz
    std::string vendor;
    std::string brand;
};

//! One graphics card with its own driver library.
struct GraphicsCard {
    std::string id;
    std::string name;
    std::string brand;
    std::uint64_t memory = 0;
    std::uint64_t temperature = 0;
};

//! One mounted disk file system.
struct Disk {
    std::string name;
    std::string fs;
    std::string storage_type;  // "SSD", "HDD" or "Unknown"
    std::string mount_point;
    std::uint64_t available = 0;  // bytes
    std::uint64_t size = 0;       // bytes
};

//! One video capture device.
struct Camera {
    std::string name;
    std::string path;
};

//! Facts about the machine, gathered anew at every call.
struct SystemInfo {
    std::string os_name;
    std::string kernel_version;
    std::string os_version;
    std::string hostname;
    std::string distribution;
    std::uint64_t memory = 0;  // bytes
    Processor processor;
    std::uint32_t total_processors = 0;
    std::vector<GraphicsCard> graphics;
    std::vector<Disk> disks;
    std::vector<Camera> cameras;
    bool vaapi = false;
    std::optional<std::string> model;

    //! Reads the facts from the running system; missing facts stay empty.
    static SystemInfo gather();
};

//! The build's identity and the machine facts.
struct Version {
    std::string arch;
    std::string build_time;
    std::string commit_id;
    std::string identifier;
    std::string product_name;
    std::string version;
    SystemInfo system;
    std::string os_version;
    std::string os_name;
    bool docker = false;

    //! The record of this build on this machine. Never fails.
    static Version get();
};

//! JSON with the keys "osName", "kernelVersion", "osVersion", "hostname", "distribution",
//! "memory", "processor", "totalProcessors", "graphics", "disks", "cameras", "nvidia", "vaapi",
//! "model" in this order.
void to_json(nlohmann::ordered_json& out, const SystemInfo& info);
//! JSON with the field names as keys, in declaration order.
void to_json(nlohmann::ordered_json& out, const Version& version);

}  // namespace tesvani::utils::app
