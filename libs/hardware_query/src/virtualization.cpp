/*
 * Decides which container or virtual environment the process runs in and assigns a matching
 * performance factor. The checks run in a fixed order and stop at the first hit: the Docker marker
 * file, the Kubernetes variable, then the kernel version text. A Docker container on a WSL kernel
 * is therefore reported as Docker.
 */
#include "hardware_query/virtualization.h"

#include <algorithm>

namespace tesvani::hardware_query::virtualization {

error::Result<VirtualizationInfo> VirtualizationInfo::detect(const SystemAccess& system) {
    VirtualizationInfo info;
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which counts as no marker.
    if (std::filesystem::exists(system.path("/.dockerenv"), ec)) {
        info.virtualization_type = VirtualizationType::Docker;
    } else if (system.env && system.env("KUBERNETES_SERVICE_HOST")) {
        info.virtualization_type = VirtualizationType::Kubernetes;
    } else if (auto version = system.read("/proc/version")) {
        // Lower-casing lets one search match both "Microsoft" and "microsoft".
        std::transform(version->begin(), version->end(), version->begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (version->find("microsoft") != std::string::npos) info.virtualization_type = VirtualizationType::WSL;
    }
    switch (info.virtualization_type) {
        case VirtualizationType::None: info.performance_factor = 1.0; break;
        case VirtualizationType::Docker: info.performance_factor = 0.95; break;
        case VirtualizationType::Kubernetes: info.performance_factor = 0.92; break;
        case VirtualizationType::WSL: info.performance_factor = 0.8; break;
    }
    return info;
}

}  // namespace tesvani::hardware_query::virtualization
