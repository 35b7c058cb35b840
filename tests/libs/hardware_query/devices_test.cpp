/*
 * Checks the hardware queries against made-up inputs, so the results do not depend on the machine
 * running the tests. Where a query reads the system, the test fills a `FixtureTree`, passes its
 * `access()` to the query and compares the typed record that comes back. Rounding and merging of
 * GPUs need no tree and work on records built in memory. The survey test at the end runs the
 * combined query, whose parts fall back, stay empty or fail the whole.
 */
#include <hardware_query/hardware_info.h>

#include "libs/hardware_query/fixture_tree.h"

#include <gtest/gtest.h>

namespace tesvani::hardware_query {
namespace {

using gpu::GPUInfo;
using gpu::GPUVendorKind;

GPUInfo nvidia(const std::string& name, uint64_t memory_mb, const char* capability) {
    GPUInfo info;
    info.vendor = {GPUVendorKind::NVIDIA, {}};
    info.name = name;
    info.memory_mb = memory_mb;
    info.compute_capability = capability;
    return info;
}

TEST(HardwareQueryGpu, MemoryInGigabytesRoundsToOneDecimal) {
    // 8140 and 8141 sit on either side of a rounding step: 8140 / 1024 is 7.949, which gives 7.9,
    // while 8141 / 1024 is 7.9502, which gives 8.0.
    const std::pair<uint64_t, double> cases[] = {{1024, 1.0}, {8192, 8.0}, {1945, 1.9}, {8100, 7.9},
                                                  {8140, 7.9}, {8141, 8.0}};
    for (auto [mb, gb] : cases) {
        GPUInfo info;
        info.memory_mb = mb;
        EXPECT_DOUBLE_EQ(info.memory_gb(), gb) << mb;
    }
}

TEST(HardwareQueryGpu, DevicesAgreeingOnRtxMerge) {
    // The merged record mixes its sources: name and memory stay those of the first device, while
    // the capability 8.7 comes from the second. The pair without a common "RTX" stays two devices,
    // although their memory is equal.
    auto merged = gpu::merge_devices({nvidia("GeForce RTX 3080", 10240, "8.6"), nvidia("RTX A4000", 16384, "8.7")});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].name, "GeForce RTX 3080");
    EXPECT_EQ(merged[0].memory_mb, 10240u);
    EXPECT_EQ(merged[0].compute_capability, "8.7");
    EXPECT_EQ(gpu::merge_devices({nvidia("GeForce RTX 3080", 1, "8.6"), nvidia("Tesla T4", 1, "7.5")}).size(), 2u);
}

TEST(HardwareQueryGpu, NoLibraryGivesThePlaceholder) {
    test::FixtureTree tree;
    auto system = tree.access();
    // Set after `access()`, which fills in its own value for this field; a library that cannot be
    // loaded must still yield one device, not an error.
    system.nvml_library = "libnvidia-ml-missing.so";
    auto gpus = GPUInfo::query_all(system);
    ASSERT_TRUE(gpus.has_value());
    ASSERT_EQ(gpus->size(), 1u);
    EXPECT_EQ((*gpus)[0].name, "Unknown GPU");
    EXPECT_EQ((*gpus)[0].vendor.other, "Generic");
    EXPECT_DOUBLE_EQ((*gpus)[0].memory_gb(), 1.0);
}

TEST(HardwareQueryMemory, FiguresFromMeminfo) {
    test::FixtureTree tree;
    // Figures in kB are divided by 1024. Used memory is total less available, 16384 - 12288 = 4096
    // MB or 25 percent; taking MemFree instead would give nearly 100 percent.
    tree.write("/proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n"
                                "MemAvailable:   12582912 kB\nSwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n");
    auto memory = memory::MemoryInfo::query(tree.access());
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(memory->total_mb, 16384u);
    EXPECT_EQ(memory->available_mb, 12288u);
    EXPECT_EQ(memory->used_mb, 4096u);
    EXPECT_FLOAT_EQ(memory->usage_percent, 25.0f);
    EXPECT_EQ(memory->swap_total_mb, 2048u);
    EXPECT_EQ(memory->swap_used_mb, 1024u);
    ASSERT_EQ(memory->modules.size(), 1u);
    EXPECT_EQ(memory->modules[0].location, "DIMM1");
}

TEST(HardwareQueryNetwork, RunningTotalsAndKinds) {
    test::FixtureTree tree;
    // Each row holds eight receive counters, then eight transmit ones, so for wlp2s0 the ninth to
    // eleventh numbers (700, 7, 2) are bytes, packets and errors sent. eth0 has moved nothing and
    // therefore counts as inactive.
    tree.write("/proc/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
               "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
               "  eth0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n"
               "wlp2s0: 5000 50 1 0 0 0 0 0 700 7 2 0 0 0 0 0\n");
    auto interfaces = network::NetworkInfo::query_all(tree.access());
    ASSERT_TRUE(interfaces.has_value());
    ASSERT_EQ(interfaces->size(), 3u);
    EXPECT_TRUE((*interfaces)[0].is_active);
    EXPECT_FALSE((*interfaces)[1].is_active);
    const auto& wifi = (*interfaces)[2];
    EXPECT_EQ(wifi.name, "wlp2s0");
    EXPECT_EQ(wifi.bytes_received, 5000u);
    EXPECT_EQ(wifi.packets_transmitted, 7u);
    EXPECT_EQ(wifi.errors_received, 1u);
    EXPECT_EQ(wifi.errors_transmitted, 2u);
    EXPECT_EQ(wifi.mac_address, "00:00:00:00:00:00");
    using network::NetworkInterfaceType;
    // The kind comes from the name alone, and these rows pin down the odd results too: "wlo1" is
    // Loopback, and "tunnel1" is VPN while "tun0" is Unknown.
    const std::pair<const char*, NetworkInterfaceType> kinds[] = {
        {"lo", NetworkInterfaceType::Loopback},       {"eth0", NetworkInterfaceType::Ethernet},
        {"veth12ab", NetworkInterfaceType::Ethernet}, {"wlan0", NetworkInterfaceType::WiFi},
        {"Wi-Fi", NetworkInterfaceType::WiFi},        {"bt-pan", NetworkInterfaceType::Bluetooth},
        {"wwan-mobile", NetworkInterfaceType::Cellular}, {"tunnel1", NetworkInterfaceType::VPN},
        {"myvpn", NetworkInterfaceType::VPN},         {"wlo1", NetworkInterfaceType::Loopback},
        {"enp3s0", NetworkInterfaceType::Unknown},    {"docker0", NetworkInterfaceType::Unknown},
        {"tun0", NetworkInterfaceType::Unknown},
    };
    for (auto [name, kind] : kinds) EXPECT_EQ(network::NetworkInfo::classify(name), kind) << name;
}

TEST(HardwareQueryVirtualization, FirstTestThatSucceedsDecides) {
    using virtualization::VirtualizationType;
    struct Case {
        const char* name;
        bool dockerenv;
        std::optional<std::string> kubernetes;
        std::optional<std::string> version;
        VirtualizationType type;
        double factor;
    };
    // The order of the tests matters: the Docker row also sets the Kubernetes variable, and the
    // Kubernetes row also has a kernel version, yet the earlier test decides.
    const Case cases[] = {
        {"docker wins", true, "10.0.0.1", std::nullopt, VirtualizationType::Docker, 0.95},
        {"empty kubernetes host", false, "", "Linux version 6.1", VirtualizationType::Kubernetes, 0.92},
        {"wsl in any case", false, std::nullopt, "Linux version 5.15 (Microsoft@x)", VirtualizationType::WSL, 0.8},
        {"plain linux", false, std::nullopt, "Linux version 6.1", VirtualizationType::None, 1.0},
        {"no proc version", false, std::nullopt, std::nullopt, VirtualizationType::None, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps one case's marker files and variables from deciding the
        // next.
        test::FixtureTree tree;
        if (c.dockerenv) tree.write("/.dockerenv", "");
        if (c.kubernetes) tree.env["KUBERNETES_SERVICE_HOST"] = *c.kubernetes;
        if (c.version) tree.write("/proc/version", *c.version);
        auto info = virtualization::VirtualizationInfo::detect(tree.access());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->virtualization_type, c.type);
        EXPECT_DOUBLE_EQ(info->performance_factor, c.factor);
        EXPECT_FALSE(info->container_runtime.has_value());
    }
}

TEST(HardwareQuerySurvey, AssemblesTheRecord) {
    test::FixtureTree tree;
    tree.write("/proc/cpuinfo", "processor : 0\nmodel name : AMD Ryzen 7 5800X 8-Core Processor\n");
    tree.write("/proc/meminfo", "MemTotal: 8388608 kB\nMemAvailable: 4194304 kB\n");
    auto info = hardware_info::HardwareInfo::query(tree.access());
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->timestamp, 1700000000u);
    EXPECT_EQ(info->cpu.vendor.kind, cpu::CPUVendorKind::AMD);
    EXPECT_EQ(info->cpu.model_name, "AMD Ryzen 7 5800X 8-Core Processor");
    ASSERT_EQ(info->gpus.size(), 1u);
    EXPECT_EQ(info->memory.available_mb, 4096u);
    ASSERT_EQ(info->storage_devices.size(), 1u);
    EXPECT_EQ(info->storage_devices[0].mount_point, "C:");
    // Missing parts do not fail the survey. The battery query on its own reports an error for this
    // same tree, which the survey turns into an empty optional.
    EXPECT_FALSE(info->battery.has_value());
    EXPECT_FALSE(info->arm_hardware.has_value());
    EXPECT_TRUE(info->power_profile.has_value());
    EXPECT_TRUE(info->pci_devices.empty());
    EXPECT_TRUE(info->npus.empty() && info->tpus.empty() && info->fpgas.empty());
    EXPECT_EQ(battery::BatteryInfo::query(tree.access()).error().message, "No battery detected");
    // The temporary tree lives until the end of this full expression, so the callbacks that point
    // into it remain valid during the query. With neither cpuinfo nor meminfo written, the survey
    // as a whole fails.
    EXPECT_FALSE(hardware_info::HardwareInfo::query(test::FixtureTree().access()).has_value());
}

}  // namespace
}  // namespace tesvani::hardware_query
