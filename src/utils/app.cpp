#include "utils/app.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include <sys/utsname.h>
#include <unistd.h>

#ifndef TESVANI_BUILD_TIME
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
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::map<std::string, std::string> read_os_release() {
    std::map<std::string, std::string> fields;
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos || line.starts_with('#')) continue;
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
        if (!line.starts_with(key)) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        return start == std::string::npos ? "" : value.substr(start);
    }
    return "";
}

std::string read_line(const char* file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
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
    if (info.os_name.empty() && have_uname) info.os_name = names.sysname;
    if (have_uname) info.kernel_version = names.release;
    info.os_version = get("VERSION_ID");
    info.distribution = get("ID");
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) info.hostname = host;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) {
        info.memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    info.processor = first_field("/proc/cpuinfo", "model name");
    info.total_processors = std::thread::hardware_concurrency();
    info.model = read_line("/sys/devices/virtual/dmi/id/product_name");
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
    out["processor"] = info.processor;
    out["totalProcessors"] = info.total_processors;
    out["graphics"] = info.graphics;
    out["disks"] = info.disks;
    out["cameras"] = info.cameras;
    out["nvidia"] = nullptr;  // no NVIDIA library on this platform layer
    out["vaapi"] = info.vaapi;
    out["model"] = info.model;
}

void to_json(nlohmann::ordered_json& out, const Version& v) {
    out = nlohmann::ordered_json::object();
    out["arch"] = v.arch;
    out["build_time"] = v.build_time;
    out["commit_id"] = v.commit_id;
    out["identifier"] = v.identifier;
    out["product_name"] = v.product_name;
    out["version"] = v.version;
    out["system"] = v.system;
    out["os_version"] = v.os_version;
    out["os_name"] = v.os_name;
    out["docker"] = v.docker;
}

}  // namespace tesvani::utils::app
