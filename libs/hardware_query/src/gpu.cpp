/*
 * Loads the NVIDIA management library at run time, turns the devices it reports into GPUInfo
 * records and folds them into a short list. query_all passes the library path to nvidia_devices,
 * which keeps one Nvml session open while it looks up entry points by name and reads each device;
 * merge_devices then groups the records and supplies a placeholder if there are none. A missing
 * library, symbol or reading is not an error here: it shortens the list or leaves a field at its
 * default.
 */
#include "hardware_query/gpu.h"

#include <dlfcn.h>

#include <cmath>
#include <memory>

namespace tesvani::hardware_query::gpu {
namespace {

// The few NVML entry points the survey reads, declared from the library's C interface.
using Device = void*;
// The library writes into this struct through a pointer, so the order and width of the fields are
// part of its binary interface and must not change.
struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};
constexpr int SUCCESS = 0;
constexpr int TEMPERATURE_GPU = 0;

// Owns the library handle and pairs a successful init with one shutdown. Copying is deleted
// because a second owner would shut down and close the library again. Function pointers obtained
// through symbol() are valid only while this object lives.
class Nvml {
public:
    explicit Nvml(const std::string& library) {
        if (library.empty()) return;
        handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Second attempt with the versioned name: "libnvidia-ml.so" is retried as
        // "libnvidia-ml.so.1", which exists even where the unversioned link is not installed.
        if (handle_ == nullptr) {
            handle_ = ::dlopen((library + ".1").c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (handle_ == nullptr) return;
        auto init = symbol<int (*)()>("nvmlInit_v2");
        initialised_ = init != nullptr && init() == SUCCESS;
    }
    // Shutdown has to run before dlclose, since its code lives in the library being unloaded.
    // After a failed init only the handle is closed.
    ~Nvml() {
        if (initialised_) {
            if (auto shutdown = symbol<int (*)()>("nvmlShutdown")) shutdown();
        }
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;

    bool ready() const { return initialised_; }

    // F must be the exact C signature of the entry point, because the cast cannot check it. The
    // result is null when the library or the symbol is absent, so callers test it before calling.
    template <typename F>
    F symbol(const char* name) const {
        return handle_ == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(handle_, name));
    }

private:
    void* handle_ = nullptr;
    bool initialised_ = false;
};

std::optional<std::string> text_of(const Nvml& nvml, const char* name, Device device) {
    auto get = nvml.symbol<int (*)(Device, char*, unsigned)>(name);
    char buffer[256] = {};
    if (get == nullptr || get(device, buffer, sizeof(buffer)) != SUCCESS) return std::nullopt;
    return std::string(buffer);
}

// The library reports milliwatts and the result is in watts: a reading of 215500 returns 215.5.
std::optional<float> milliwatts(const Nvml& nvml, const char* name, Device device) {
    auto get = nvml.symbol<int (*)(Device, unsigned*)>(name);
    unsigned value = 0;
    if (get == nullptr || get(device, &value) != SUCCESS) return std::nullopt;
    return float(value) / 1000.0f;
}

std::vector<GPUInfo> nvidia_devices(const std::string& library) {
    std::vector<GPUInfo> devices;
    Nvml nvml(library);
    if (!nvml.ready()) return devices;
    auto count_of = nvml.symbol<int (*)(unsigned*)>("nvmlDeviceGetCount_v2");
    auto handle_of = nvml.symbol<int (*)(unsigned, Device*)>("nvmlDeviceGetHandleByIndex_v2");
    unsigned count = 0;
    if (count_of == nullptr || handle_of == nullptr || count_of(&count) != SUCCESS) return devices;
    for (unsigned i = 0; i < count; ++i) {
        Device device = nullptr;
        // A device without a handle is skipped, so the list can be shorter than count and a
        // position in it need not equal the library's index.
        if (handle_of(i, &device) != SUCCESS) continue;
        GPUInfo info;
        info.vendor = {GPUVendorKind::NVIDIA, {}};
        info.name = text_of(nvml, "nvmlDeviceGetName", device).value_or("");
        info.memory_type = "GDDR6";
        Memory memory{};
        auto memory_of = nvml.symbol<int (*)(Device, Memory*)>("nvmlDeviceGetMemoryInfo");
        // Bytes to MiB by shifting: 25769803776 >> 20 gives 24576.
        if (memory_of != nullptr && memory_of(device, &memory) == SUCCESS) info.memory_mb = memory.total >> 20;
        int major = 0, minor = 0;
        auto capability = nvml.symbol<int (*)(Device, int*, int*)>("nvmlDeviceGetCudaComputeCapability");
        if (capability != nullptr && capability(device, &major, &minor) == SUCCESS) {
            info.compute_capability = std::to_string(major) + "." + std::to_string(minor);
        }
        char driver[128] = {};
        auto driver_of = nvml.symbol<int (*)(char*, unsigned)>("nvmlSystemGetDriverVersion");
        info.driver_version =
            driver_of != nullptr && driver_of(driver, sizeof(driver)) == SUCCESS ? std::string(driver) : "";
        Utilization utilization{};
        auto utilization_of = nvml.symbol<int (*)(Device, Utilization*)>("nvmlDeviceGetUtilizationRates");
        if (utilization_of != nullptr && utilization_of(device, &utilization) == SUCCESS) {
            info.utilization_percent = float(utilization.gpu);
        }
        unsigned temperature = 0;
        auto temperature_of = nvml.symbol<int (*)(Device, int, unsigned*)>("nvmlDeviceGetTemperature");
        if (temperature_of != nullptr && temperature_of(device, TEMPERATURE_GPU, &temperature) == SUCCESS) {
            info.temperature_celsius = float(temperature);
        }
        info.power_draw_watts = milliwatts(nvml, "nvmlDeviceGetPowerUsage", device);
        info.power_limit_watts = milliwatts(nvml, "nvmlDeviceGetPowerManagementDefaultLimit", device);
        info.vbios_version = text_of(nvml, "nvmlDeviceGetVbiosVersion", device);
        devices.push_back(std::move(info));
    }
    return devices;
}

bool has_rtx(const std::string& name) { return name.find("RTX") != std::string::npos; }

}  // namespace

GPUInfo GPUInfo::placeholder() {
    GPUInfo info;
    info.vendor = {GPUVendorKind::Other, "Generic"};
    info.name = "Unknown GPU";
    info.memory_mb = 1024;
    return info;
}

// Rounds to one decimal by scaling by ten: 1500 MB is 1.4648 GB, which becomes 14.648, then 15,
// then 1.5.
double GPUInfo::memory_gb() const { return std::round(double(memory_mb) / 1024.0 * 10.0) / 10.0; }

// Groups records by whether the name contains "RTX". The first of a group keeps its name, memory
// and power limit, while later ones overwrite only the four fields assigned below.
std::vector<GPUInfo> merge_devices(const std::vector<GPUInfo>& nvidia) {
    std::vector<GPUInfo> result;
    for (const auto& device : nvidia) {
        auto same = std::find_if(result.begin(), result.end(), [&](const GPUInfo& e) {
            return e.vendor.kind == GPUVendorKind::NVIDIA && has_rtx(e.name) == has_rtx(device.name);
        });
        if (same == result.end()) {
            result.push_back(device);
            continue;
        }
        same->compute_capability = device.compute_capability;
        same->utilization_percent = device.utilization_percent;
        same->temperature_celsius = device.temperature_celsius;
        same->power_draw_watts = device.power_draw_watts;
    }
    // Guarantees at least one entry, so callers need no empty case.
    if (result.empty()) result.push_back(GPUInfo::placeholder());
    return result;
}

error::Result<std::vector<GPUInfo>> GPUInfo::query_all(const SystemAccess& system) {
    return merge_devices(nvidia_devices(system.nvml_library));
}

}  // namespace tesvani::hardware_query::gpu
