#pragma once

#include <cstddef>

namespace tesvani::utils {

//! The processors the calling thread may run on (its affinity mask, as `taskset` or a container
//! sets it), at least 1; the online count when the system does not say. Read at each call.
std::size_t allowed_cpus();

}  // namespace tesvani::utils
