/*
 * Collects operating system, processor, memory and graphics facts and logs them as one text block.
 * `system_print` fills a `Facts` from system files, system calls and one hardware survey, then
 * passes it to `summary`, which only formats. A source that cannot be read leaves its field at the
 * default, so the block is still logged with gaps.
 */
#include "utils/system.h"

#include "nn/utils.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <hardware_query/gpu.h>

#include <sys/sysinfo.h>

#include <fstream>
#include <thread>

namespace tesvani::utils::system {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::utils::system";

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// NAME and VERSION_ID of /etc/os-release.
void read_os(Facts& facts) {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (key == "NAME") facts.os_name = value;
        if (key == "VERSION_ID") facts.os_version = value;
    }
}

// Returns the first processor's entry, still with the space after the colon; `summary` trims it.
// Empty when no "model name" line exists.
std::string read_cpu_brand() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 1);
        }
    }
    return {};
}

}  // namespace

std::vector<Gpu> cards(const std::vector<hardware_query::gpu::GPUInfo>& surveyed) {
    const auto stand_in = hardware_query::gpu::GPUInfo::placeholder();
    std::vector<Gpu> out;
    for (const auto& gpu : surveyed) {
        // All three fields must match the placeholder before an entry is skipped, so a real card
        // that shares only its vendor or name is kept.
        if (gpu.vendor == stand_in.vendor && gpu.name == stand_in.name && gpu.memory_mb == stand_in.memory_mb) continue;
        // The shift turns mebibytes into bytes, which `summary` shifts down again to whole
        // gibibytes, rounding down: 8188 MB is shown as 7 GB.
        out.push_back({gpu.name, gpu.memory_mb << 20});
    }
    return out;
}

std::string summary(const Facts& facts) {
    const std::string rule(39, '-');
    std::string gpu_lines;
    for (const auto& gpu : facts.gpus) {
        if (!gpu_lines.empty()) gpu_lines += '\n';
        gpu_lines += fmt::format("GPU: {} ({} GB)", gpu.name, gpu.memory_bytes >> 30);
    }
    if (facts.gpus.empty()) gpu_lines = "GPU not found";
    return fmt::format("{}\nOS: {} {}\nCPU: {} ({})\nRAM: {} GB\n{}\nACC: {} (+{})\n{}", rule, facts.os_name,
                       facts.os_version, trim(facts.cpu_brand), facts.cpu_count, facts.memory_bytes >> 30, gpu_lines,
                       facts.use_gpu ? "GPU" : "CPU", facts.max_threads, rule);
}

void system_print() {
    Facts facts;
    read_os(facts);
    facts.cpu_brand = read_cpu_brand();
    facts.cpu_count = std::thread::hardware_concurrency();
    struct sysinfo info {};
    // `totalram` counts blocks of `mem_unit` bytes. It is widened before the multiplication so
    // that the product is computed in 64 bits.
    if (sysinfo(&info) == 0) facts.memory_bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;

    // One survey answers the graphics cards, the GPU decision and the worker count.
    auto surveyed = nn::utils::local_survey()();
    if (surveyed) {
        facts.gpus = cards(surveyed->gpus);
    }
    // Hands out the stored result, a failed survey included, so both decisions below rest on the
    // same data as the card list.
    auto cached = [&surveyed]() { return surveyed; };
    facts.use_gpu = nn::utils::use_gpu(cached);
    facts.max_threads = nn::utils::max_threads(cached);
    utils::log::info(LOG_TARGET, "\n{}", summary(facts));
}

}  // namespace tesvani::utils::system
