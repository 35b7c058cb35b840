#include "server/auth/settings.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace tesvani::server::auth::settings {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

TEST(ServerAuthSettings, EachInstallationGetsItsOwnPrivateSecret) {
    test::TempDir first;
    test::TempDir second;
    auto a = installation_secret(first.path());
    auto b = installation_secret(second.path());
    ASSERT_TRUE(a) << a.error().describe();
    ASSERT_TRUE(b) << b.error().describe();
    EXPECT_EQ(a->size(), TOKEN_SECRET_BYTES);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(mode_of(first / TOKEN_SECRET_FILE), 0600u);

    // Kept from then on, and kept private even when a copy widened its mode.
    ::chmod((first / TOKEN_SECRET_FILE).c_str(), 0644);
    EXPECT_EQ(installation_secret(first.path()).value_or(""), *a);
    EXPECT_EQ(mode_of(first / TOKEN_SECRET_FILE), 0600u);

    // A damaged file (another size) is replaced by a new secret.
    std::ofstream(first / TOKEN_SECRET_FILE, std::ios::trunc) << "short";
    auto renewed = installation_secret(first.path());
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->size(), TOKEN_SECRET_BYTES);
    EXPECT_NE(*renewed, *a);
    EXPECT_EQ(mode_of(first / TOKEN_SECRET_FILE), 0600u);
}

}  // namespace
}  // namespace tesvani::server::auth::settings
