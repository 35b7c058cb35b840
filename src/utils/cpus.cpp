/*
 * Counts the processors this process may run on, as logical CPUs or as physical cores. Both counts
 * start from the scheduler's affinity mask, so a restricted process gets a smaller number than the
 * machine has. The core count also needs the topology files in sysfs.
 */
#include "utils/cpus.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tesvani::utils {
namespace {

std::optional<cpu_set_t> affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) return std::nullopt;
    return set;
}

std::optional<long> topology_value(int cpu, const char* name) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + name);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

}  // namespace

std::size_t allowed_cpus() {
    const auto set = affinity();
    // The standard library may answer 0 when it cannot tell, so at least 1 is returned.
    if (!set) return std::max(1u, std::thread::hardware_concurrency());
    return std::size_t(CPU_COUNT(&*set));
}

std::optional<std::size_t> allowed_cores() {
    const auto set = affinity();
    if (!set) return std::nullopt;
    // Hyper-threads of one core share its core id within their package.
    std::set<std::pair<long, long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &*set)) continue;
        const auto package = topology_value(cpu, "physical_package_id");
        const auto core = topology_value(cpu, "core_id");
        // One unreadable entry voids the whole count, since skipping it could give too low a
        // number.
        if (!package || !core) return std::nullopt;
        // Four CPUs with the pairs (0,0), (0,0), (0,1), (0,1) leave two entries.
        cores.emplace(*package, *core);
    }
    return cores.size();
}

}  // namespace tesvani::utils
