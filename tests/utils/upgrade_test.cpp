/*
 * Tests release manifests twice over: as text handed to the parser, and as replies of a loopback
 * HTTP server fetched through ReleaseManifest::upgradeable. For the second way,
 * manifest_with_linux wraps the entry under test in a whole document, a FeedServer serves it, and
 * local_feed points the client at that server. The server has to exist before the feed is built,
 * because the feed takes its base address from it.
 */
#include "utils/upgrade.h"

#include "support/feed_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tesvani::utils::upgrade {
namespace {

TEST(UtilsUpgrade, ReadsManifest) {
    auto empty = ReleaseManifest::parse(R"({"platforms": {}})");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->platforms.linux_x86_64 || empty->platforms.docker);

    // The top-level version, the unknown "extra" member and the null entry must all be tolerated.
    // A null platform reads as absent, just like one that is not listed.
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
    // The platforms object is required, and an entry that is present must be an object with a text
    // version. A repeated member is an error instead of the last one winning.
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

// The feed as the tests reach it: plain HTTP on loopback.
Feed local_feed(const test::FeedServer& server) {
    Feed feed;
    feed.base = server.base();
    feed.protocols = "http";
    return feed;
}

// The entry is spliced in as raw JSON, so callers can pass "null" as well as an object. The
// top-level notes and the Windows version 9.9.9 are decoys that must not show up in the Linux
// result.
std::string manifest_with_linux(const std::string& entry) {
    return R"({"version": "x", "notes": "top", "platforms": {"windows-x86_64": {"version": "9.9.9"}, "linux-x86_64": )" +
           entry + "}}";
}

TEST(UtilsUpgrade, ComparesTheFeedVersionWithOurs) {
    struct Case {
        const char* version;
        std::optional<std::string> error;
    };
    // The expected texts contain our own version, 1.1.16, so these cases have to move along when
    // it changes. Pre-releases follow semantic version order: 1.1.17-beta.1 is above 1.1.16 and
    // counts as an upgrade, while 1.1.16-rc.1 is below it.
    const Case cases[] = {
        {"1.1.17", std::nullopt},
        {"1.1.17-beta.1", std::nullopt},
        {"2.0.0", std::nullopt},
        {"1.1.16", "Already on latest version (current: 1.1.16, remote: 1.1.16)"},
        {"1.1.15", "Already on latest version (current: 1.1.16, remote: 1.1.15)"},
        {"1.1.16-rc.1", "Already on latest version (current: 1.1.16, remote: 1.1.16-rc.1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        test::FeedServer server(test::FeedServer::ok(
            manifest_with_linux(std::string(R"({"version": ")") + c.version + R"(", "url": "https://dl/x"})")));
        auto release = ReleaseManifest::upgradeable(local_feed(server));
        EXPECT_EQ(server.last_target(), "/application/release_non-std.json");
        if (c.error) {
            ASSERT_TRUE(release.has_error());
            EXPECT_EQ(release.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(release) << release.error().describe();
        EXPECT_EQ(release->version, c.version);
        EXPECT_EQ(release->url, "https://dl/x");
        // The manifest's own notes, "top", must not fill in for the ones the entry lacks.
        EXPECT_FALSE(release->notes || release->pub_date);
    }
}

TEST(UtilsUpgrade, ExplainsWhyThereIsNoRelease) {
    struct Case {
        const char* name;
        std::string reply;
        std::string starts_with;
    };
    // A body that cannot be read as a manifest gives the decoding error, whatever the HTTP status,
    // as the 404 page shows. A readable one fails later, for want of a Linux entry or because its
    // version is not three plain numbers. The oversized body carries 2 << 20, or 2,097,152,
    // characters of notes.
    const Case cases[] = {
        {"v prefix", test::FeedServer::ok(manifest_with_linux(R"({"version": "v1.2.0"})")), "Invalid remote version: "},
        {"two parts", test::FeedServer::ok(manifest_with_linux(R"({"version": "1.2"})")), "Invalid remote version: "},
        {"null entry", test::FeedServer::ok(manifest_with_linux("null")), "No release info for platform: linux-x86_64"},
        {"empty platforms", test::FeedServer::ok(R"({"platforms": {}})"), "No release info for platform: linux-x86_64"},
        {"no platforms", test::FeedServer::ok(R"({"version": "1.2.0"})"), "error decoding response body"},
        {"no version", test::FeedServer::ok(manifest_with_linux(R"({"url": "u"})")), "error decoding response body"},
        {"html page", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 27\r\nConnection: close\r\n\r\n<html>not found</html>\n    ",
         "error decoding response body"},
        {"repeated member",
         test::FeedServer::ok(R"({"platforms": {"linux-x86_64": {"version": "2.0.0"}, "linux-x86_64": {"version": "3.0.0"}}})"),
         "error decoding response body"},
        {"body over the limit", test::FeedServer::ok(manifest_with_linux(R"({"version": "2.0.0", "notes": ")" +
                                                                         std::string(2 << 20, 'n') + "\"}")),
         "error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FeedServer server(c.reply);
        auto release = ReleaseManifest::upgradeable(local_feed(server));
        ASSERT_TRUE(release.has_error());
        EXPECT_TRUE(release.error().message().starts_with(c.starts_with)) << release.error().message();
    }
}

TEST(UtilsUpgrade, ClientLimitsHold) {
    // A feed that never answers is given up at the total limit.
    test::FeedServer silent("", true);
    auto feed = local_feed(silent);
    feed.total_limit = std::chrono::milliseconds(300);
    auto release = ReleaseManifest::upgradeable(feed);
    ASSERT_TRUE(release.has_error());
    // The missing first letter lets the check accept both "Timed out" and "timed out".
    EXPECT_NE(release.error().message().find("imed out"), std::string::npos) << release.error().message();

    // Plain HTTP is refused unless the feed allows it.
    test::FeedServer server(test::FeedServer::ok(manifest_with_linux(R"({"version": "2.0.0"})")));
    feed = local_feed(server);
    feed.protocols = "https";
    release = ReleaseManifest::upgradeable(feed);
    ASSERT_TRUE(release.has_error());
    // The refusal must come before a request reaches the server, not after its reply.
    EXPECT_EQ(server.last_target(), "");
}

TEST(UtilsUpgrade, PlatformKeys) {
    // The document's key and the lookup name differ for this platform: "darwin-aarch64" in the
    // JSON is found as "darwin-arm64" only. Names are case-sensitive, and a known name without an
    // entry gets a different message from an unknown one.
    auto manifest = ReleaseManifest::parse(R"({"platforms": {"darwin-aarch64": {"version": "1.0.0"}}})");
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->entry("darwin-arm64"));
    EXPECT_EQ(manifest->entry("darwin-aarch64").error().message(), "Unsupported platform: darwin-aarch64");
    EXPECT_EQ(manifest->entry("Linux-x86_64").error().message(), "Unsupported platform: Linux-x86_64");
    EXPECT_EQ(manifest->entry("docker").error().message(), "No release info for platform: docker");
}

}  // namespace
}  // namespace tesvani::utils::upgrade
