#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The version record shown by the web interface.
namespace tesvani::utils::app {

//! Facts about the machine, gathered anew at every call.
struct SystemInfo {
    std::string os_name;
    std::string kernel_version;
    std::string os_version;
    std::string hostname;
    std::string distribution;
    std::uint64_t memory = 0;  // bytes
    std::string processor;
    std::uint32_t total_processors = 0;
    std::vector<std::string> graphics;
    std::vector<std::string> disks;
    std::vector<std::string> cameras;
    bool vaapi = false;
    std::string model;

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
