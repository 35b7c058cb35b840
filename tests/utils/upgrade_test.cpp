#include "utils/upgrade.h"

#include <gtest/gtest.h>

namespace tesvani::utils::upgrade {
namespace {

TEST(UtilsUpgrade, ReadsManifest) {
    auto empty = ReleaseManifest::parse(R"({"platforms": {}})");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->platforms.linux_x86_64 || empty->platforms.docker);

    auto doc = ReleaseManifest::parse(R"({"version": "9", "platforms": {
        "linux-x86_64": {"version": "1.2.0", "extra": 1},
        "darwin-aarch64": null,
        "windows-x86_64": {"version": "1.1.0", "notes": "n", "pub_date": "2024-01-01", "url": "u"}}})");
    ASSERT_TRUE(doc) << doc.error().describe();
    ASSERT_TRUE(doc->platforms.linux_x86_64);
    EXPECT_EQ(doc->platforms.linux_x86_64->version, "1.2.0");
    EXPECT_FALSE(doc->platforms.linux_x86_64->notes || doc->platforms.linux_x86_64->url);
    EXPECT_FALSE(doc->platforms.darwin_aarch64);
    EXPECT_EQ(doc->platforms.windows_x86_64->url, "u");
}

TEST(UtilsUpgrade, UnreadableDocuments) {
    const char* cases[] = {
        "not json",
        R"({})",
        R"({"platforms": []})",
        R"({"platforms": {"linux-x86_64": {"notes": "no version"}}})",
        R"({"platforms": {"linux-x86_64": {"version": 1}}})",
        R"({"platforms": {"linux-x86_64": "1.0.0"}})",
        R"({"platforms": {"linux-x86_64": {"version": "1", "version": "2"}}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(ReleaseManifest::parse(text).has_error());
    }
}

}  // namespace
}  // namespace tesvani::utils::upgrade
