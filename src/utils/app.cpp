/*
 * Gathers a description of the build and of the Linux machine it runs on and turns it into JSON.
 * `Version::get` joins build-time macros with `SystemInfo::gather`, which reads /proc, /sys, /dev
 * and the os-release file through small helpers. The helpers answer a missing source with an empty
 * result, so a field stays empty or at its default instead of the whole call failing. The two
 * `to_json` overloads fix the key names, and the one for `Version` nests the other's object under
 * "system".
 */
#include "utils/app.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef TESVANI_BUILD_TIME
// Used only when the build passes no value of its own; the same holds for the two macros below.
#define TESVANI_BUILD_TIME "1970-01-01T00:00:00.000000000Z"
#endif
#ifndef TESVANI_COMMIT_ID
#define TESVANI_COMMIT_ID "0000000000000000000000000000000000000000"
#endif
#ifndef TESVANI_VERSION
#define TESVANI_VERSION "1.1.16"
#endif

namespace tesvani::utils::app {
namespace {

std::string unquote(std::string value) {
    // Strips one pair of matching quotes. A lone quote character stays, which is why the size must
    // be at least 2.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::map<std::string, std::string> read_os_release() {
    std::map<std::string, std::string> fields;
    // The first file that opens wins and the second is only a fallback; their fields are not
    // mixed.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos || line.starts_with('#')) continue;
            // Splits at the first equals sign, so a value may contain more of them: A="b=c" gives
            // the key A and the value b=c.
            fields[line.substr(0, eq)] = unquote(line.substr(eq + 1));
        }
        break;
    }
    return fields;
}

// The value after the colon of the first line of `file` that starts with `key`.
std::string first_field(const char* file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The key is matched as a prefix because /proc/cpuinfo pads names with tabs before the
        // colon. There is a block for each processor, and the first one answers: "cpu MHz", tabs
        // and ": 2400.000" give "2400.000".
        if (!line.starts_with(key)) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        return start == std::string::npos ? "" : value.substr(start);
    }
    return "";
}

// `getline` drops the line break that sysfs files end with, so callers can compare with "0" or "1"
// directly. A file that cannot be opened gives an empty string.
std::string read_line(const char* file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// /proc/mounts writes blanks and tabs in paths as octal escapes ("\\040").
std::string unescape_mount(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it, otherwise it is
        // copied as it is. "/mnt/my\040disk" becomes "/mnt/my disk", since octal 040 is 32, the
        // blank.
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Disks are the mounts of block devices; pseudo file systems (proc, tmpfs, overlay) have none.
std::vector<Disk> read_disks() {
    std::vector<Disk> disks;
    std::set<std::string> seen;
    std::ifstream in("/proc/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mount_point, fs;
        // Splitting at blanks works because blanks inside names are still escaped here, so
        // unescaping has to come afterwards.
        if (!(fields >> device >> mount_point >> fs)) continue;
        if (!device.starts_with("/dev/")) continue;
        mount_point = unescape_mount(mount_point);
        // A mount point listed twice is reported once, with the device of its first line.
        if (!seen.insert(mount_point).second) continue;
        Disk disk;
        disk.name = unescape_mount(device);
        disk.fs = fs;
        disk.mount_point = mount_point;
        struct statvfs stats {};
        if (::statvfs(mount_point.c_str(), &stats) == 0) {
            // `f_bavail` leaves out the blocks reserved for root, so it is what ordinary users can
            // still fill. Both counts are in units of `f_frsize`: 1000 blocks of 4096 bytes are
            // 4096000 bytes. If the call fails, the disk is still listed, with the sizes it was
            // created with.
            disk.available = static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
            disk.size = static_cast<std::uint64_t>(stats.f_blocks) * stats.f_frsize;
        }
        // The rotational flag of the whole device; partitions ("sda1") share their disk's.
        std::error_code ec;
        // /sys/class/block knows only kernel names, so links such as those in /dev/mapper are
        // resolved first.
        auto real = std::filesystem::canonical(disk.name, ec);
        disk.storage_type = "Unknown";
        if (!ec) {
            auto block = std::filesystem::path("/sys/class/block") / real.filename();
            auto rotational = read_line((block / "queue/rotational").c_str());
            // The entry in /sys/class/block is a link into the disk's own folder, so ".." leads
            // from a partition to its disk. Without an answer of "0" or "1" from either place the
            // type stays "Unknown".
            if (rotational.empty()) rotational = read_line((block / "../queue/rotational").c_str());
            if (rotational == "0") disk.storage_type = "SSD";
            if (rotational == "1") disk.storage_type = "HDD";
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<Camera> read_cameras() {
    std::vector<Camera> cameras;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const auto name = entry.path().filename().string();
        // Each video node is listed, so one device with several nodes appears several times.
        if (!name.starts_with("video")) continue;
        Camera camera;
        camera.path = entry.path().string();
        camera.name = read_line(("/sys/class/video4linux/" + name + "/name").c_str());
        // Without a name from the driver the node's own name is shown, such as "video0".
        if (camera.name.empty()) camera.name = name;
        cameras.push_back(std::move(camera));
    }
    // Directory order is unspecified, so sorting keeps the list stable. Paths compare as text,
    // which puts video10 before video2.
    std::sort(cameras.begin(), cameras.end(), [](const Camera& a, const Camera& b) { return a.path < b.path; });
    return cameras;
}

}  // namespace

SystemInfo SystemInfo::gather() {
    SystemInfo info;
    const auto os = read_os_release();
    auto get = [&](const char* key) {
        auto it = os.find(key);
        return it == os.end() ? std::string() : it->second;
    };
    struct utsname names {};
    const bool have_uname = ::uname(&names) == 0;
    info.os_name = get("NAME");
    // The kernel's name stands in when os-release gives none.
    if (info.os_name.empty() && have_uname) info.os_name = names.sysname;
    if (have_uname) info.kernel_version = names.release;
    info.os_version = get("VERSION_ID");
    info.distribution = get("ID");
    // The zeroed last byte is never offered to `gethostname`, so even a cut name ends properly.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) info.hostname = host;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // `sysconf` returns -1 on failure, which would turn into a huge number when cast. 4194304
    // pages of 4096 bytes give 17179869184 bytes, or 16 GiB.
    if (pages > 0 && page_size > 0) {
        info.memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    info.processor.brand = first_field("/proc/cpuinfo", "model name");
    info.processor.vendor = first_field("/proc/cpuinfo", "vendor_id");
    const auto mhz = first_field("/proc/cpuinfo", "cpu MHz");
    // The fraction is cut off, so "2400.123" gives 2400.
    if (!mhz.empty()) info.processor.frequency = static_cast<std::uint64_t>(std::strtod(mhz.c_str(), nullptr));
    info.total_processors = std::thread::hardware_concurrency();
    info.disks = read_disks();
    info.cameras = read_cameras();
    // Graphics cards are listed through a vendor management library that this build has none
    // of, so the list stays empty and `nvidia` null.
    auto model = read_line("/sys/devices/virtual/dmi/id/product_name");
    // An empty product name leaves the optional unset, which `to_json` writes as null.
    if (!model.empty()) info.model = std::move(model);
    return info;
}

Version Version::get() {
    Version v;
    v.arch = "x86_64";
    v.build_time = TESVANI_BUILD_TIME;
    v.commit_id = TESVANI_COMMIT_ID;
    v.identifier = "com.tesvani.app";
    v.product_name = "Tesvani";
    v.version = TESVANI_VERSION;
    // Gathered anew on each call, with all the file reads and a `statvfs` for each disk, so the
    // call is not free.
    v.system = SystemInfo::gather();
    v.os_version = v.system.os_version;
    v.os_name = v.system.os_name;
    v.docker = false;
    return v;
}

void to_json(nlohmann::ordered_json& out, const SystemInfo& info) {
    out = nlohmann::ordered_json::object();
    out["osName"] = info.os_name;
    out["kernelVersion"] = info.kernel_version;
    out["osVersion"] = info.os_version;
    out["hostname"] = info.hostname;
    out["distribution"] = info.distribution;
    out["memory"] = info.memory;
    out["processor"] = {{"frequency", info.processor.frequency},
                        {"vendor", info.processor.vendor},
                        {"brand", info.processor.brand}};
    out["totalProcessors"] = info.total_processors;
    // Set to an array before the loop, so that an empty list is written as [] and not as null;
    // disks and cameras do the same.
    out["graphics"] = nlohmann::ordered_json::array();
    for (const auto& card : info.graphics) {
        out["graphics"].push_back({{"id", card.id}, {"name", card.name}, {"brand", card.brand},
                                   {"memory", card.memory}, {"temperature", card.temperature}});
    }
    out["disks"] = nlohmann::ordered_json::array();
    for (const auto& disk : info.disks) {
        out["disks"].push_back({{"name", disk.name}, {"fs", disk.fs}, {"storageType", disk.storage_type},
                                {"mountPoint", disk.mount_point}, {"available", disk.available},
                                {"size", disk.size}});
    }
    out["cameras"] = nlohmann::ordered_json::array();
    for (const auto& camera : info.cameras) {
        out["cameras"].push_back({{"name", camera.name}, {"path", camera.path}});
    }
    out["nvidia"] = nullptr;
    out["vaapi"] = info.vaapi;
    // The key is written in both cases, so readers find null and not a missing field.
    if (info.model) out["model"] = *info.model;
    else out["model"] = nullptr;
}

void to_json(nlohmann::ordered_json& out, const Version& v) {
    out = nlohmann::ordered_json::object();
    out["arch"] = v.arch;
    out["build_time"] = v.build_time;
    out["commit_id"] = v.commit_id;
    out["identifier"] = v.identifier;
    out["product_name"] = v.product_name;
    out["version"] = v.version;
    // The assignment finds the `SystemInfo` overload above by argument-dependent lookup, so both
    // must stay in this namespace.
    out["system"] = v.system;
    out["os_version"] = v.os_version;
    out["os_name"] = v.os_name;
    out["docker"] = v.docker;
}

}  // namespace tesvani::utils::app
