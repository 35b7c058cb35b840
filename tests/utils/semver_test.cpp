/*
 * Version text is parsed, written back and compared. Accepted forms must come back unchanged,
 * loose forms must give an error with a message, and the ordering is checked over neighbours in an
 * ascending list. Equality is stricter than precedence because it also looks at build metadata.
 */
#include "utils/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesvani::utils::semver {
namespace {

TEST(UtilsSemver, ParsesAndWritesCanonicalText) {
    // The last entry starts with 2^64 - 1, the largest 64-bit number; one more is among the
    // refused forms below. "007" is fine as build metadata, while "01" is refused in a
    // pre-release.
    const char* cases[] = {"0.0.0", "1.1.16", "1.1.17-beta.1", "1.0.0-alpha-1.0+build.007",
                           "10.20.30+meta", "18446744073709551615.0.1"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto version = Version::parse(text);
        ASSERT_TRUE(version) << version.error().describe();
        EXPECT_EQ(version->to_string(), text);
    }
    auto v = Version::parse("1.2.3-rc.1+b5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"b5"}));
}

TEST(UtilsSemver, RefusesLooseForms) {
    const char* cases[] = {"", "v1.2.0", "1.2", "1", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-",
                           "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                           "18446744073709551616.0.0", "-1.2.3"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto version = Version::parse(text);
        ASSERT_TRUE(version.has_error());
        EXPECT_FALSE(version.error().message().empty());
    }
}

TEST(UtilsSemver, OrdersByPrecedence) {
    // Each entry ranks strictly below the next.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                               "1.0.1", "1.1.16-rc.1", "1.1.16", "1.1.17-beta.1", "1.1.17",
                               "1.2.0", "1.10.0", "2.0.0"};
    // Neighbours are enough to show the rules: "beta.2" comes before "beta.11" because numbers
    // compare by value, "alpha.1" before "alpha.beta" because numbers rank below words, and "rc.1"
    // before the plain release.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        auto a = Version::parse(ascending[i]);
        auto b = Version::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(*a < *b);
        EXPECT_TRUE(*b > *a);
        EXPECT_FALSE(*a == *b);
    }
    // Build metadata only breaks ties; it never outranks a higher number.
    auto plain = Version::parse("1.0.0");
    auto built = Version::parse("1.0.0+zzz");
    auto next = Version::parse("1.0.1+aaa");
    ASSERT_TRUE(plain && built && next);
    // Semantic Versioning ignores build metadata for precedence, but here it makes two versions
    // unequal.
    EXPECT_TRUE(*plain != *built);
    // "zzz" sorts after "aaa", yet the lower patch number decides first.
    EXPECT_TRUE(*built < *next);
    EXPECT_TRUE(*Version::parse("1.1.16") == *Version::parse("1.1.16"));
}

}  // namespace
}  // namespace tesvani::utils::semver
