#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query::virtualization {

enum class VirtualizationType { None, Docker, Kubernetes, WSL };

struct CPULimits {
    std::optional<double> quota_cores;
};
struct NetworkLimits {
    std::optional<uint64_t> bandwidth_mbps;
};
struct GPULimits {
    std::optional<uint64_t> memory_mb;
};
struct ResourceLimits {
    CPULimits cpu;
    NetworkLimits network;
    GPULimits gpu;
};
struct PassthroughDevice {
    std::string name;
};
struct GPUPassthroughInfo {
    std::vector<PassthroughDevice> devices;
};
struct ContainerRuntime {
    std::string name;
    std::optional<std::string> version;
};

//! Whether the process runs in a container or compatibility layer.
struct VirtualizationInfo {
    VirtualizationType virtualization_type = VirtualizationType::None;
    double performance_factor = 1.0;
    ResourceLimits resource_limits;
    GPUPassthroughInfo gpu_passthrough;
    std::optional<ContainerRuntime> container_runtime;

    //! Docker (/.dockerenv), Kubernetes (KUBERNETES_SERVICE_HOST set), WSL (/proc/version names
    //! microsoft) or none; never fails.
    static error::Result<VirtualizationInfo> detect(const SystemAccess& system);
};

}  // namespace tesvani::hardware_query::virtualization
