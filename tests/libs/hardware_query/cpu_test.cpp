/*
 * Fixes how CPUInfo::query turns /proc/cpuinfo, /proc/stat and files under /sys into one record,
 * and which values it falls back to when a line or file is missing. The query tests write their
 * input into a FixtureTree and pass its access() to the query. The first test uses the full text
 * in CPUINFO, while the fallback table starts from two bare lines and varies little per case, so a
 * failure points to one rule. Vendor detection and number parsing are also tested directly,
 * without a tree.
 */
#include <hardware_query/cpu.h>

#include "libs/hardware_query/fixture_tree.h"

#include <gtest/gtest.h>

namespace tesvani::hardware_query::cpu {
namespace {

// Four processors share core ids 0 and 1, which gives 4 logical and 2 physical cores. Later blocks
// differ on purpose: the 1200.0 MHz and the "aes" flag of processor 1 must not reach the result,
// because the first block supplies both the frequency and the flags.
const char* CPUINFO =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
    "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\nstepping\t: 10\nmicrocode\t: 0xf0\n"
    "cpu MHz\t\t: 3591.998\ncore id\t\t: 0\n"
    "flags\t\t: fpu sse sse2 ssse3 sse4_1 sse4_2 avx avx2 fma\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\ncpu MHz\t\t: 1200.0\ncore id\t\t: 1\n"
    "flags\t\t: aes\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\ncore id\t\t: 0\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\ncore id\t\t: 1\n";

TEST(HardwareQueryCpu, ReadsFactsFromProcAndSys) {
    test::FixtureTree tree;
    tree.write("/proc/cpuinfo", CPUINFO);
    // Usage is the busy share of the total: cpu0 has 25 + 25 busy out of 100, so 50%, and cpu1 is
    // all idle, so 0%. The first line sums up all cores and must not appear as a core of its own.
    tree.write("/proc/stat", "cpu  10 0 10 80 0\ncpu0 25 0 25 50 0\ncpu1 0 0 0 100 0\n");
    // These files are in kHz, so 800000 becomes 800 MHz.
    tree.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "800000\n");
    // Not used in this test, because a "cpu MHz" line takes precedence: 3591.998 is cut to 3591,
    // not rounded. The first fallback case below shows this file in use.
    tree.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "4700000\n");
    tree.write("/sys/devices/system/cpu/cpu0/cache/index0/size", "48K\n");
    tree.write("/sys/devices/system/cpu/cpu0/cache/index1/size", "1M\n");
    // Of the three files, only the one whose text starts with "Vulnerable" is reported, as the
    // file name followed by its text. "Not affected" and "Mitigation" are left out.
    tree.write("/sys/devices/system/cpu/vulnerabilities/meltdown", "Not affected\n");
    tree.write("/sys/devices/system/cpu/vulnerabilities/spectre_v2", "Mitigation; Retpolines\n");
    tree.write("/sys/devices/system/cpu/vulnerabilities/mds", "Vulnerable: Clear CPU buffers attempted\n");
    auto info = CPUInfo::query(tree.access());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->vendor.kind, CPUVendorKind::Intel);
    EXPECT_EQ(info->brand, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    // The model name is the brand without the "@ 3.20GHz" part.
    EXPECT_EQ(info->model_name, "Intel(R) Core(TM) i7-8700 CPU");
    EXPECT_EQ(info->physical_cores, 2u);
    EXPECT_EQ(info->logical_cores, 4u);
    EXPECT_EQ(info->base_frequency_mhz, 800u);
    EXPECT_EQ(info->max_frequency_mhz, 3591u);
    EXPECT_EQ(info->l1_cache_kb, 48u);
    EXPECT_EQ(info->l2_cache_kb, 256u);   // "1M" is not read
    EXPECT_EQ(info->l3_cache_kb, 8192u);  // missing
    // The list holds only flags that are recognised: fpu and ssse3 are in the input but have no
    // entry here.
    EXPECT_EQ(info->features, (std::vector<CPUFeature>{CPUFeature::SSE, CPUFeature::SSE2, CPUFeature::SSE4_1,
                                                       CPUFeature::SSE4_2, CPUFeature::AVX, CPUFeature::AVX2,
                                                       CPUFeature::FMA}));
    EXPECT_EQ(info->architecture, "x86_64");
    EXPECT_EQ(info->core_usage, (std::vector<float>{50.0f, 0.0f}));
    EXPECT_EQ(info->stepping, 10u);
    EXPECT_EQ(info->family, 6u);
    EXPECT_EQ(info->model_number, 158u);
    EXPECT_EQ(info->microcode, "0xf0");
    EXPECT_EQ(info->vulnerabilities,
              std::vector<std::string>{"mds: Vulnerable: Clear CPU buffers attempted"});
}

TEST(HardwareQueryCpu, FallbacksWhenLinesOrFilesAreMissing) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        // No value means that the file is not written at all.
        std::optional<std::string> max_freq;
        unsigned parallelism;
        uint32_t physical, max_mhz;
        std::optional<uint32_t> stepping, model;
    };
    const std::string bare = "processor : 0\nmodel name : Some CPU\n";
    // Without core ids, physical cores are half the parallelism in whole numbers: 3 gives 1, and 1
    // gives 0. The maximum falls back from the MHz line to the file and then to 3000. An
    // unreadable first stepping ends the search, so the 10 after it is ignored, whereas an
    // unreadable MHz line is passed over and 2400.7 gives 2400. The "model name" line must not be
    // taken for "model".
    const Case cases[] = {
        {"no core id, three processors", bare, "4700000\n", 3, 1, 4700, std::nullopt, std::nullopt},
        {"one processor, no frequency", bare, std::nullopt, 1, 0, 3000, std::nullopt, std::nullopt},
        {"first stepping decides", bare + "stepping : unknown\nstepping : 10\n", std::nullopt, 2, 1, 3000,
         std::nullopt, std::nullopt},
        {"model after model name", bare + "model : 158\n", std::nullopt, 2, 1, 3000, std::nullopt, 158u},
        {"bad MHz line skipped", bare + "cpu MHz : fast\ncpu MHz : 2400.7\n", std::nullopt, 2, 1, 2400,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FixtureTree tree;
        tree.parallelism = c.parallelism;
        tree.write("/proc/cpuinfo", c.cpuinfo);
        if (c.max_freq) tree.write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq", *c.max_freq);
        auto info = CPUInfo::query(tree.access());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->physical_cores, c.physical);
        EXPECT_EQ(info->max_frequency_mhz, c.max_mhz);
        EXPECT_EQ(info->stepping, c.stepping);
        EXPECT_EQ(info->model_number, c.model);
        // The tree has no vulnerabilities folder, which gives an empty list and not an error.
        EXPECT_TRUE(info->vulnerabilities.empty());
    }
}

TEST(HardwareQueryCpu, VendorFromBrand) {
    struct Case {
        const char* brand;
        CPUVendorKind kind;
    };
    // Case is ignored, and the order of the checks decides when several names match: Intel comes
    // before AMD, and ARM before Apple. A brand that matches none becomes Other and keeps its full
    // text, as the check after the loop shows.
    const Case cases[] = {{"AMD Ryzen 7 5800X 8-Core Processor", CPUVendorKind::AMD},
                          {"intel amd hybrid", CPUVendorKind::Intel},
                          {"Apple ARM thing", CPUVendorKind::ARM},
                          {"Apple M2", CPUVendorKind::Apple},
                          {"Hygon C86 3185", CPUVendorKind::Other}};
    for (const auto& c : cases) EXPECT_EQ(CPUInfo::detect_vendor(c.brand).kind, c.kind) << c.brand;
    EXPECT_EQ(CPUInfo::detect_vendor("Hygon C86").other, "Hygon C86");
}

// Other missing facts have fallbacks, but with nothing in the tree the query fails as a whole and
// returns no half-filled record.
TEST(HardwareQueryCpu, NoProcessorIsAnError) {
    test::FixtureTree tree;
    auto info = CPUInfo::query(tree.access());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind, error::ErrorKind::SystemInfoUnavailable);
    EXPECT_EQ(info.error().message, "No CPU information available");
}

TEST(HardwareQueryCpu, NumbersAreUnsignedDecimals) {
    EXPECT_EQ(parse_u32("+12"), 12u);
    // The largest 32-bit value is accepted; one more, 4294967296, is rejected below and does not
    // wrap to 0.
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    // The whole text has to be a number, so "12a" does not give 12. A leading space is not skipped
    // either, so callers have to trim first.
    for (const char* bad : {"", "+", "-1", "12a", "4294967296", " 1"}) EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tesvani::hardware_query::cpu
