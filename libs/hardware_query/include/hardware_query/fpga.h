#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::hardware_query::fpga {

enum class FPGAVendorKind { Intel, Xilinx, Microsemi, Lattice, Other };
struct FPGAVendor {
    FPGAVendorKind kind = FPGAVendorKind::Other;
    std::string other;
    bool operator==(const FPGAVendor&) const = default;
};

enum class FPGAFamilyKind {
    Arria10, Stratix10, Agilex, Kintex7, Virtex7, Zynq7000, ZynqUltraScalePlus,
    KintexUltraScalePlus, VirtexUltraScalePlus, Versal, MicrosemiDevice, LatticeDevice, Other,
};
struct FPGAFamily {
    FPGAFamilyKind kind = FPGAFamilyKind::Other;
    std::string other;
    bool operator==(const FPGAFamily&) const = default;
};

enum class FPGAInterface { PCIe, USB, Ethernet, Other };

//! One FPGA (or processing accelerator) on the PCI bus.
struct FPGAInfo {
    FPGAVendor vendor;
    FPGAFamily family;
    std::string name;
    std::optional<std::string> device_id;
    std::optional<std::string> vendor_id;
    FPGAInterface interface = FPGAInterface::PCIe;
    std::map<std::string, std::string> capabilities;
    std::vector<std::string> development_tools;
    std::optional<uint64_t> logic_elements;
    std::optional<uint64_t> memory_bits;
    std::optional<uint32_t> dsp_blocks;
    std::optional<uint32_t> max_frequency_mhz;

    static error::Result<std::vector<FPGAInfo>> detect_fpgas(const SystemAccess& system);
    //! The devices of /sys/bus/pci/devices of FPGA vendors or accelerator classes. Never fails.
    static error::Result<std::vector<FPGAInfo>> detect_pcie_fpgas(const SystemAccess& system);
    //! A hexadecimal number file ("0x" prefixes dropped); absent when unreadable or not a number.
    static std::optional<uint32_t> read_hex_file(const std::filesystem::path& path);
};

}  // namespace tesvani::hardware_query::fpga
