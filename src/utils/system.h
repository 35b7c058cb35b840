#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesvani::hardware_query::gpu {
struct GPUInfo;
}  // namespace tesvani::hardware_query::gpu

// The system summary written to the log at start.
namespace tesvani::utils::system {

struct Gpu {
    std::string name;
    std::uint64_t memory_bytes = 0;
};

//! What the summary shows.
struct Facts {
    std::string os_name;
    std::string os_version;
    std::string cpu_brand;
    unsigned cpu_count = 0;
    std::uint64_t memory_bytes = 0;
    std::vector<Gpu> gpus;
    bool use_gpu = false;
    std::size_t max_threads = 1;
};

//! The graphics cards of a hardware survey; its stand-in entry for "no card known" is none.
std::vector<Gpu> cards(const std::vector<hardware_query::gpu::GPUInfo>& surveyed);

//! The seven parts joined by line feeds: rule, OS, CPU, RAM, GPU lines, ACC, rule.
std::string summary(const Facts& facts);

//! Gathers the facts (one hardware survey) and logs "\n" + summary at info level. Blocks for
//! the survey's probes; run it off the main and I/O threads.
void system_print();

}  // namespace tesvani::utils::system
