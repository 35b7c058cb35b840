/*
 * Checks the NPU, TPU and FPGA queries against a FixtureTree, which supplies the /sys files,
 * environment variables and program output that a query would otherwise take from the machine. A
 * test fills the tree, passes its access() to a query and compares the devices returned. Devices
 * are checked by index, so the order in which the sources are read is part of the expected result.
 * The last test is different: it starts real programs to fix how exit status, line endings and the
 * time limit are handled.
 */
#include <hardware_query/fpga.h>
#include <hardware_query/npu.h>
#include <hardware_query/tpu.h>

#include "libs/hardware_query/fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace tesvani::hardware_query {
namespace {

TEST(HardwareQueryNpu, SticksFromTheUsbListingThenTheAccelerator) {
    test::FixtureTree tree;
    // Three of the four lines count: product 1234 is unknown and is skipped. The two sticks with
    // ID 2485 stay separate entries, so with the accelerator added last the list has four. The
    // first line ends in CRLF, which must not disturb the match.
    tree.programs["lsusb"] = {0, "Bus 001 Device 002: ID 03e7:2485 Intel Movidius MyriadX\r\n"
                                 "Bus 001 Device 003: ID 03e7:f63b Myriad VPU\n"
                                 "Bus 001 Device 004: ID 03e7:1234 other\n"
                                 "Bus 001 Device 005: ID 03e7:2485 Intel Movidius MyriadX\n"};
    // The space and the newline around the version are trimmed, as the driver_version check below
    // shows.
    tree.programs["python3"] = {0, " 2024.1.0\n"};
    tree.mkdir("/sys/class/intel_gna");
    tree.write("/sys/module/intel_gna/version", "3.0\n");
    auto npus = npu::NPUInfo::query_all(tree.access());
    ASSERT_TRUE(npus.has_value());
    ASSERT_EQ(npus->size(), 4u);
    EXPECT_EQ((*npus)[0].name, "Intel Neural Compute Stick 2");
    EXPECT_EQ((*npus)[1].device_id, "03e7:f63b");
    EXPECT_EQ((*npus)[2].peak_performance, 4.0f);
    EXPECT_EQ((*npus)[0].driver_version, "2024.1.0");
    EXPECT_EQ((*npus)[3].architecture, npu::NPUArchitecture::IntelGNA);
    EXPECT_EQ((*npus)[3].driver_version, "3.0");
    EXPECT_EQ((*npus)[3].capabilities.at("keyword_spotting"), "true");
    // one OpenVINO probe per stick
    EXPECT_EQ(std::count_if(tree.runs.begin(), tree.runs.end(),
                            [](const std::string& r) { return r.rfind("python3", 0) == 0; }),
              3);
}

// A program that is not installed means nothing was found, not that the query failed: the result
// holds a value, and that value is an empty list.
TEST(HardwareQueryNpu, NoProgramsNoHardware) {
    test::FixtureTree tree;
    auto npus = npu::NPUInfo::query_all(tree.access());
    ASSERT_TRUE(npus.has_value());
    EXPECT_TRUE(npus->empty());
    EXPECT_EQ(npu::NPUInfo::get_intel_ncs_driver_version(tree.access()), std::nullopt);
}

TEST(HardwareQueryTpu, CloudGenerations) {
    struct Case {
        const char* value;
        tpu::TPUArchitecture architecture;
        float peak, memory;
    };
    // The generation is looked for anywhere in the name, so "node-v2-8" gives V2. A name without a
    // known one, such as "my-tpu", falls back to V4 with 275 and 32, and "V3" gets the same
    // figures. V5 shares the peak of V4 but has half its memory.
    const Case cases[] = {{"my-tpu", tpu::TPUArchitecture::V4, 275.0f, 32.0f},
                          {"v5-8", tpu::TPUArchitecture::V5, 275.0f, 16.0f},
                          {"V3", tpu::TPUArchitecture::V4, 275.0f, 32.0f},
                          {"node-v2-8", tpu::TPUArchitecture::V2, 45.0f, 8.0f},
                          {"", tpu::TPUArchitecture::V4, 275.0f, 32.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::FixtureTree tree;
        tree.env["TPU_NAME"] = c.value;
        auto tpus = tpu::TPUInfo::query_all(tree.access());
        ASSERT_TRUE(tpus.has_value());
        ASSERT_EQ(tpus->size(), 1u);
        EXPECT_EQ((*tpus)[0].name, std::string("Google Cloud TPU (") + c.value + ")");
        EXPECT_EQ((*tpus)[0].architecture, c.architecture);
        EXPECT_EQ((*tpus)[0].peak_performance, c.peak);
        EXPECT_EQ((*tpus)[0].memory_size_gb, c.memory);
        // This tree has no programs, so there is no driver version to report, and the TPU is still
        // listed.
        EXPECT_EQ((*tpus)[0].driver_version, std::nullopt);
    }
}

TEST(HardwareQueryTpu, HabanaCardsAndCorals) {
    test::FixtureTree tree;
    tree.write("/sys/class/accel/accel0/device/vendor", "0x1da3\n");
    tree.write("/sys/class/accel/accel0/device/device", "0x1030\n");
    // This second card leaves no entry: index 1 of the result is already the USB device. The four
    // entries are accel0, the USB device and two found through lspci.
    tree.write("/sys/class/accel/accel1/device/vendor", "0x1DA3\n");
    tree.write("/sys/class/accel/accel1/device/device", "0x1000\n");
    tree.programs["lsusb"] = {0, "Bus 002 Device 003: ID 18d1:9302 Google Inc.\n"};
    // The exit status is 1, yet the output is still used: the entry at index 2 comes from it. The
    // VGA line names neither Google nor Coral.
    tree.programs["lspci"] = {1, "03:00.0 System peripheral: Google, Inc. Edge device\n"
                                 "04:00.0 Coral accelerator\n01:00.0 VGA compatible controller\n"};
    tree.programs["python3"] = {0, ""};
    auto tpus = tpu::TPUInfo::query_all(tree.access());
    ASSERT_TRUE(tpus.has_value());
    ASSERT_EQ(tpus->size(), 4u);
    EXPECT_EQ((*tpus)[0].name, "Intel Habana Device");
    EXPECT_EQ((*tpus)[0].architecture, tpu::TPUArchitecture::Gaudi);
    EXPECT_EQ((*tpus)[0].device_id, "0x1030");
    EXPECT_EQ((*tpus)[0].driver_version, "TensorFlow ");
    EXPECT_EQ((*tpus)[1].device_id, "18d1:9302");
    EXPECT_EQ((*tpus)[2].name, "Google Coral Edge TPU (PCIe)");
    EXPECT_EQ((*tpus)[3].form_factor, 3);
}

TEST(HardwareQueryFpga, HexFiles) {
    test::FixtureTree tree;
    // Repeated prefixes are stripped, so "0x0x10ee" reads as 0x10EE, and a leading plus is
    // accepted. A minus sign, a prefix without digits and letters outside the hex range give no
    // value. 0x1ffffffff needs 33 bits and is rejected, not cut down to 32.
    const std::pair<const char*, std::optional<uint32_t>> cases[] = {
        {"0x10ee\n", 0x10EE}, {"0x0x10ee", 0x10EE}, {"+1f", 0x1F}, {"-1", std::nullopt},
        {"", std::nullopt},   {"0x", std::nullopt},  {"0x1ffffffff", std::nullopt}, {"0xzz", std::nullopt}};
    for (auto [text, value] : cases) {
        tree.write("/hex", text);
        EXPECT_EQ(fpga::FPGAInfo::read_hex_file(tree.access().path("/hex")), value) << text;
    }
    // A missing file gives the same answer as unreadable text, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(fpga::FPGAInfo::read_hex_file(tree.access().path("/missing")), std::nullopt);
}

TEST(HardwareQueryFpga, PciScan) {
    struct Case {
        const char* name;
        const char* vendor;
        const char* device;
        const char* cls;
        // No value means that the device must not be listed at all.
        std::optional<std::string> reported;
    };
    // Vendors 0x1172, 0x10ee and 0x1204 are listed whatever the class. For 0x8086 the class
    // decides: the same device ID is listed under 0x120000 and left out under 0x030000. IDs in
    // names are padded to four upper-case digits, so 0x12 becomes 0x0012. A vendor that cannot be
    // parsed drops the device even when its class would qualify.
    const Case cases[] = {
        {"known intel model", "0x1172", "0x09c4", "0x030000", "Arria 10 GX"},
        {"unlisted intel device", "0x1172", "0x0abc", "0x030000", "Intel FPGA Device 0x0ABC"},
        {"xilinx", "0x0x10ee", "0x5008", "0x000000", "Versal Prime VP1202"},
        {"lattice", "0x1204", "0x12", "0x0", "Lattice Device 0x0012"},
        {"processing accelerator", "0x8086", "0x7d1d", "0x120000", "FPGA Device 0x8086:0x7D1D"},
        {"graphics card", "0x8086", "0x7d1d", "0x030000", std::nullopt},
        {"unreadable vendor", "-1", "0x7d1d", "0x120000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FixtureTree tree;
        tree.write("/sys/bus/pci/devices/0000:01:00.0/vendor", c.vendor);
        tree.write("/sys/bus/pci/devices/0000:01:00.0/device", c.device);
        tree.write("/sys/bus/pci/devices/0000:01:00.0/class", c.cls);
        auto found = fpga::FPGAInfo::detect_fpgas(tree.access());
        ASSERT_TRUE(found.has_value());
        if (!c.reported) {
            EXPECT_TRUE(found->empty());
            continue;
        }
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].name, *c.reported);
    }
    test::FixtureTree tree;
    // No class file is written here, so this scan has to find the device by its vendor alone. The
    // folder name "a" shows that no PCI address is needed either.
    tree.write("/sys/bus/pci/devices/a/vendor", "0x1172");
    tree.write("/sys/bus/pci/devices/a/device", "0x0abc");
    auto intel = fpga::FPGAInfo::detect_pcie_fpgas(tree.access());
    ASSERT_EQ(intel->size(), 1u);
    // The family text reads "Intel Device", whereas detect_fpgas names the same IDs "Intel FPGA
    // Device".
    EXPECT_EQ((*intel)[0].family.other, "Intel Device 0x0ABC");
    EXPECT_EQ((*intel)[0].logic_elements, std::nullopt);
    EXPECT_EQ((*intel)[0].vendor_id, "0x1172");
    EXPECT_TRUE(fpga::FPGAInfo::detect_fpgas(test::FixtureTree().access())->empty());
}

TEST(HardwareQueryPrograms, OutputLimitAndMissingProgram) {
    // The doubled backslashes leave the escapes for printf to expand, so the program prints a CRLF
    // line and an LF line. A non-zero exit still returns a result with its output, and splitting
    // drops the CR and adds no empty last line.
    auto echo = run_program("sh", {"-c", "printf 'a\\r\\nb\\n'; exit 3"}, {"PATH=/usr/bin:/bin"},
                            std::chrono::seconds(10));
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->exit_status, 3);
    EXPECT_EQ(output_lines(echo->output), (std::vector<std::string>{"a", "b"}));
    // A program that cannot be found gives no result at all, unlike one that ran and exited with
    // an error.
    EXPECT_EQ(run_program("tesvani-no-such-program", {}, {"PATH=/usr/bin:/bin"}, std::chrono::seconds(10)),
              std::nullopt);
    // A program that never ends is killed at the limit and counts as having printed nothing.
    EXPECT_EQ(run_program("sleep", {"60"}, {"PATH=/usr/bin:/bin"}, std::chrono::milliseconds(50)), std::nullopt);
}

}  // namespace
}  // namespace tesvani::hardware_query
