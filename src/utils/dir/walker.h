#pragma once

#include <string>
#include <vector>

namespace tesvani::utils::dir::walker {

//! The accepted file extensions from the configured format texts (comma-separated): trimmed,
//! leading "*" removed, lower case, empty pieces dropped, each once, in no particular order.
std::vector<std::string> prepare_extensions(const std::vector<std::string>& formats);

}  // namespace tesvani::utils::dir::walker
