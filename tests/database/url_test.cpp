/*
 * Checks the two steps from the settings to SQLite: building a database URL whose mode follows the
 * writable flag, and turning such a URL into the `file:` name and read-only flag used for opening.
 */
#include "database/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tesvani::database {
namespace {

TEST(DatabaseUrl, BuildsTheUrlAndForcesTheMode) {
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        std::string data_dir;
        bool writable;
        std::string expected;
    };
    // The writable flag wins over a configured mode. Existing `mode` pairs are overwritten where
    // they stand, each of them if there are several, and a missing one is appended. Other pairs
    // keep their exact spelling, as `a=b+c` shows.
    const Case cases[] = {
        {"default writable", std::nullopt, "/home/u/data", true,
         "sqlite:///home/u/data/database.db?mode=rwc"},
        {"default read-only", std::nullopt, "/home/u/data", false,
         "sqlite:///home/u/data/database.db?mode=ro"},
        {"blank in folder", std::nullopt, "/home/u/my data", true,
         "sqlite:///home/u/my%20data/database.db?mode=rwc"},
        {"mode keeps its place", "sqlite:///tmp/x.db?cache=shared&mode=ro", "", true,
         "sqlite:///tmp/x.db?cache=shared&mode=rwc"},
        {"every mode pair replaced", "sqlite:///tmp/x.db?mode=rwc&a=1&mode=x", "", false,
         "sqlite:///tmp/x.db?mode=ro&a=1&mode=ro"},
        {"no query", "sqlite:///tmp/x.db", "", true, "sqlite:///tmp/x.db?mode=rwc"},
        {"other pairs kept", "sqlite:///tmp/x.db?a=b+c", "", false,
         "sqlite:///tmp/x.db?a=b+c&mode=ro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = build_database_url(c.configured, c.data_dir, c.writable);
        ASSERT_TRUE(url) << url.error().describe();
        EXPECT_EQ(*url, c.expected);
    }
}

TEST(DatabaseUrl, TextThatIsNotAUrlIsAnError) {
    EXPECT_FALSE(build_database_url(std::string("not a url"), "", true));
    // A bracket in the host opens an IPv6 address, and this one is never closed.
    EXPECT_FALSE(build_database_url(std::string("sqlite://[bad/x.db"), "", true));
}

TEST(DatabaseUrl, SqliteTargetNamesTheFileAndMode) {
    auto rw = sqlite_target("sqlite:///home/u/my%20data/database.db?cache=shared&mode=rwc");
    ASSERT_TRUE(rw);
    // The `%20` stays encoded, because SQLite decodes percent escapes in `file:` names itself.
    EXPECT_EQ(rw->uri, "file:/home/u/my%20data/database.db?cache=shared&mode=rwc");
    EXPECT_FALSE(rw->read_only);
    auto ro = sqlite_target("sqlite:///tmp/x.db?mode=ro");
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->read_only);
    EXPECT_FALSE(sqlite_target("postgres://host/db"));
}

}  // namespace
}  // namespace tesvani::database
