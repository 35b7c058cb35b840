/*
 * Checks the hash against reference values: run_probes feeds fixed byte patterns, lengths and
 * seeds to t1ha1_le and returns the results in call order, and the first test compares them index
 * by index with EXPECTED. The order of the probes is therefore part of the data: moving, adding or
 * dropping one shifts the results after it. A second test ties t1ha0 to the same function for one
 * input.
 */
#include "t1ha/t1ha.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tesvani::t1ha {
namespace {

// The published reference values of t1ha1_le, in the order of the probe sequence below.
constexpr std::array<std::uint64_t, 81> EXPECTED = {
    0x0000000000000000ull, 0x6A580668D6048674ull, 0xA2FE904AFF0D0879ull, 0xE3AB9C06FAF4D023ull,
    0x6AF1C60874C95442ull, 0xB3557E561A6C5D82ull, 0x0AE73C696F3D37C0ull, 0x5EF25F7062324941ull,
    0x9B784F3B4CE6AF33ull, 0x6993BB206A74F070ull, 0xF1E95DF109076C4Cull, 0x4E1EB70C58E48540ull,
    0x5FDD7649D8EC44E4ull, 0x559122C706343421ull, 0x380133D58665E93Dull, 0x9CE74296C8C55AE4ull,
    0x3556F9A5757AB6D0ull, 0xF62751F7F25C469Eull, 0x851EEC67F6516D94ull, 0xED463EE3848A8695ull,
    0xDC8791FEFF8ED3ACull, 0x2569C744E1A282CFull, 0xF90EB7C1D70A80B9ull, 0x68DFA6A1B8050A4Cull,
    0x94CCA5E8210D2134ull, 0xF5CC0BEABC259F52ull, 0x40DBC1F51618FDA7ull, 0x0807945BF0FB52C6ull,
    0xE5EF7E09DE70848Dull, 0x63E1DF35FEBE994Aull, 0x2025E73769720D5Aull, 0xAD6120B2B8A152E1ull,
    0x2A71D9F13959F2B7ull, 0x8A20849A27C32548ull, 0x0BCBC9FE3B57884Eull, 0x0E028D255667AEADull,
    0xBE66DAD3043AB694ull, 0xB00E4C1238F9E2D4ull, 0x5C54BDE5AE280E82ull, 0x0E22B86754BC3BC4ull,
    0x016707EBF858B84Dull, 0x990015FBC9E095EEull, 0x8B9AF0A3E71F042Full, 0x6AA56E88BD380564ull,
    0xAACE57113E681A0Full, 0x19F81514AFA9A22Dull, 0x80DABA3D62BEAC79ull, 0x715210412CABBF46ull,
    0xD8FA0B9E9D6AA93Full, 0x6C2FC5A4109FD3A2ull, 0x5B3E60EEB51DDCD8ull, 0x0A7C717017756FE7ull,
    0xA73773805CA31934ull, 0x4DBD6BB7A31E85FDull, 0x24F619D3D5BC2DB4ull, 0x3E4AF35A1678D636ull,
    0x84A1A8DF8D609239ull, 0x359C862CD3BE4FCDull, 0xCF3A39F5C27DC125ull, 0xC0FF62F8FD5F4C77ull,
    0x5E9F2493DDAA166Cull, 0x17424152BE1CA266ull, 0xA78AFA5AB4BBE0CDull, 0x7BFB2E2CEF118346ull,
    0x647C3E0FF3E3D241ull, 0x0352E4055C13242Eull, 0x6F42FC70EB660E38ull, 0x0BEBAD4FABF523BAull,
    0x9269F4214414D61Dull, 0x1CA8760277E6006Cull, 0x7BAD25A859D87B5Dull, 0xAD645ADCF7414F1Dull,
    0xB07F517E88D7AFB3ull, 0xB321C06FB5FFAB5Cull, 0xD50F162A1EFDD844ull, 0x1DFD3D1924FBE319ull,
    0xDFAEAB2F09EF7E78ull, 0xA7603B5AF07A0B1Eull, 0x41CD044C0E5A4EE3ull, 0xF64D2F86E813BF33ull,
    0xFF9FDB99305EB06Aull,
};

constexpr std::array<std::uint8_t, 64> PATTERN = {
    0,    1,    2,    3,    4,    5,    6,    7,    0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 8,    16,   32,
    64,   0x80, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x55, 0xAA,
    11,   17,   19,   23,   29,   37,   42,   43,   'a',  'b',  'c',  'd',  'e',  'f',  'g',  'h',
    'i',  'j',  'k',  'l',  'm',  'n',  'o',  'p',  'q',  'r',  's',  't',  'u',  'v',  'w',  'x'};

// Runs the reference probes: empty input, the whole pattern, every prefix under a walking seed
// bit, unaligned suffixes, then long unaligned runs that pass through the 32-byte loop.
std::vector<std::uint64_t> run_probes() {
    // The count must come to 81: 2 empty inputs, 1 full pattern, 63 prefixes, 7 suffixes and 8
    // long runs.
    std::vector<std::uint64_t> out;
    out.push_back(t1ha1_le(nullptr, 0, 0));
    out.push_back(t1ha1_le(nullptr, 0, ~std::uint64_t{0}));
    out.push_back(t1ha1_le(PATTERN.data(), PATTERN.size(), 0));
    for (std::size_t i = 1; i < 64; ++i) {
        // Lengths 1 to 63 pair with seeds 1 << 0 to 1 << 62, so the shift stays below the 64-bit
        // width, where it would be undefined.
        out.push_back(t1ha1_le(PATTERN.data(), i, std::uint64_t{1} << (i - 1)));
    }
    std::uint64_t seed = ~std::uint64_t{0};
    for (std::size_t i = 1; i < 8; ++i) {
        seed <<= 1;
        // Offset and length add up to 64, so each suffix ends at the last pattern byte and reads
        // nothing past it.
        out.push_back(t1ha1_le(PATTERN.data() + i, 64 - i, seed));
    }
    std::array<std::uint8_t, 512> long_pattern{};
    for (std::size_t i = 0; i < long_pattern.size(); ++i) {
        long_pattern[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        // The seed left by the suffix loop, 0xFFFFFFFFFFFFFF80 after seven shifts, is reused here.
        // The last run starts at 7 and takes 247 bytes, ending at 254, well inside the buffer.
        out.push_back(t1ha1_le(long_pattern.data() + i, 128 + 17 * i, seed));
    }
    return out;
}

TEST(LibsT1ha, ReproducesEveryReferenceValue) {
    const auto got = run_probes();
    // A different count stops the test here, before the loop could index past the end of EXPECTED.
    ASSERT_EQ(got.size(), EXPECTED.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // A mismatch does not end the loop, so one run lists each failing probe, numbered from 1.
        EXPECT_EQ(got[i], EXPECTED[i]) << "probe " << i + 1;
    }
}

TEST(LibsT1ha, SystemHashIsTheLittleEndianFunction) {
    EXPECT_EQ(t1ha0(PATTERN.data(), PATTERN.size(), 42), t1ha1_le(PATTERN.data(), PATTERN.size(), 42));
}

}  // namespace
}  // namespace tesvani::t1ha
