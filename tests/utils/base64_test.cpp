/*
 * Pins the encoder to padded standard Base64 and the decoder to a wider set of forms, with
 * malformed text giving nullopt.
 */
#include "utils/base64.h"

#include <gtest/gtest.h>

namespace tesvani::utils {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UtilsBase64, Encodes) {
    EXPECT_EQ(base64_encode({}), "");
    EXPECT_EQ(base64_encode(bytes("f")), "Zg==");
    EXPECT_EQ(base64_encode(bytes("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(bytes("foo")), "Zm9v");
    // The bits of FB FF split into 62, 63 and 60, which reaches both characters that differ
    // between the standard and URL-safe alphabets.
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(UtilsBase64, DecodesEveryAcceptedForm) {
    const std::vector<std::uint8_t> url_bytes{0xFB, 0xFF};
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    // In "Zm9=" the 9 stands for 61, binary 111101, whose last two bits belong to no byte and must
    // be zero; the 8 in "Zm8=" is 60, 111100.
    const Case cases[] = {
        {"standard padded", "Zm8=", bytes("fo")},
        {"standard unpadded", "Zm8", bytes("fo")},
        {"url-safe padded", "-_8=", url_bytes},
        {"url-safe unpadded", "-_8", url_bytes},
        {"empty", "", bytes("")},
        {"space", "Zm 8=", std::nullopt},
        {"line break", "Zm8=\n", std::nullopt},
        {"non-zero trailing bits", "Zm9=", std::nullopt},
        {"mixed alphabets", "+_8=", std::nullopt},
        {"bad length", "Zm8=Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64_decode_buff(c.text), c.expected);
    }
}

}  // namespace
}  // namespace tesvani::utils
