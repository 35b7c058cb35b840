#pragma once

#include <cstddef>
#include <optional>

namespace tesvani::utils {

//! The processors the calling thread may run on (its affinity mask, as `taskset` or a container
//! sets it), at least 1; the online count when the system does not say. Read at each call.
std::size_t allowed_cpus();

//! The physical cores holding at least one of those processors, from 1 to `allowed_cpus()`;
//! empty when the system's processor topology cannot be read. Read at each call.
std::optional<std::size_t> allowed_cores();

}  // namespace tesvani::utils
