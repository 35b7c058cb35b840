#include "utils/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tesvani::utils {

std::size_t allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return std::size_t(std::max(1, CPU_COUNT(&set)));
}

}  // namespace tesvani::utils
