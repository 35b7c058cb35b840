#include "server/auth/revoked.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace tesvani::server::auth::revoked {
namespace {

using Clock = RevokedTokens::Clock;

// A token given back at logout stays refused after the program starts again, for as long as it
// would have been valid; the file that keeps it holds no token a reader could use.
TEST(ServerAuthRevoked, ARestartKeepsTheRevocations) {
    test::TempDir folder;
    const auto file = folder / "revoked_tokens";
    const auto now = Clock::now();
    {
        RevokedTokens before;
        before.keep_in(file);
        before.revoke("header.payload.kept", now + std::chrono::hours(24));
        before.revoke("header.payload.expired", now - std::chrono::seconds(1));
        before.revoke("header.payload.allowed", now + std::chrono::hours(24));
        before.allow("header.payload.allowed");
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_EQ(text.str().find("header.payload"), std::string::npos) << text.str();

    RevokedTokens after;
    after.keep_in(file);
    EXPECT_TRUE(after.is_revoked("header.payload.kept", now));
    EXPECT_FALSE(after.is_revoked("header.payload.kept", now + std::chrono::hours(25)));
    EXPECT_FALSE(after.is_revoked("header.payload.expired", now));
    EXPECT_FALSE(after.is_revoked("header.payload.allowed", now));
    EXPECT_FALSE(after.is_revoked("header.payload.other", now));

    // A damaged file keeps what it can read and refuses nothing else.
    std::ofstream(file, std::ios::app) << "not a line\nzz 12\n";
    RevokedTokens damaged;
    damaged.keep_in(file);
    EXPECT_TRUE(damaged.is_revoked("header.payload.kept", now));
    EXPECT_FALSE(damaged.is_revoked("header.payload.other", now));
}

}  // namespace
}  // namespace tesvani::server::auth::revoked
