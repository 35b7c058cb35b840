#pragma once

#include "hardware_query/error.h"
#include "hardware_query/system.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::hardware_query::cpu {

enum class CPUVendorKind { Intel, AMD, ARM, Apple, Other };

//! The processor vendor; `other` holds the brand text for `Other`.
struct CPUVendor {
    CPUVendorKind kind = CPUVendorKind::Other;
    std::string other;
    bool operator==(const CPUVendor&) const = default;
};

enum class CPUFeature {
    AVX, AVX2, AVX512F, SSE, SSE2, SSE3, SSE4_1, SSE4_2,
    FMA, AES, SHA, BMI1, BMI2, RDRAND, RDSEED, POPCNT, LZCNT,
};

//! The processor facts.
struct CPUInfo {
    CPUVendor vendor;
    std::string model_name;
    std::string brand;
    uint32_t physical_cores = 0;
    uint32_t logical_cores = 0;
    uint32_t base_frequency_mhz = 0;
    uint32_t max_frequency_mhz = 0;
    uint32_t l1_cache_kb = 0;
    uint32_t l2_cache_kb = 0;
    uint32_t l3_cache_kb = 0;
    std::vector<CPUFeature> features;
    std::string architecture;
    std::vector<float> core_usage;
    std::optional<uint32_t> stepping;
    std::optional<uint32_t> family;
    std::optional<uint32_t> model_number;
    std::optional<std::string> microcode;
    std::vector<std::string> vulnerabilities;

    //! Reads the facts; fails only when no logical processor is listed.
    static error::Result<CPUInfo> query(const SystemAccess& system);

    static CPUVendor detect_vendor(const std::string& brand);
    static std::vector<CPUFeature> detect_features(const SystemAccess& system);
    static std::optional<uint32_t> detect_stepping(const SystemAccess& system);
    static std::optional<uint32_t> detect_family(const SystemAccess& system);
    static std::optional<uint32_t> detect_model(const SystemAccess& system);
    static std::optional<std::string> detect_microcode(const SystemAccess& system);
    static std::vector<std::string> detect_vulnerabilities(const SystemAccess& system);
    static std::string detect_architecture();
};

//! An unsigned 32-bit decimal: digits with an optional leading "+", nothing else.
std::optional<uint32_t> parse_u32(std::string_view text);
//! Surrounding white space removed.
std::string_view trim(std::string_view text);

}  // namespace tesvani::hardware_query::cpu
