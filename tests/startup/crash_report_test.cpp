#include "startup/crash_report.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

using namespace tesvani;
namespace crash = tesvani::startup::crash_report;

TEST(StartupCrashReport, DsnRules) {
    auto good = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@reports.example.net/42");
    ASSERT_TRUE(good) << good.error().describe();
    EXPECT_EQ(good->host, "reports.example.net");
    EXPECT_EQ(good->project_id, "42");
    for (const char* bad : {"http://0123456789abcdef0123456789abcdef@h/1", "https://h/1",
                            "https://0123456789ABCDEF0123456789abcdef@h/1", "https://0123@h/1",
                            "https://0123456789abcdef0123456789abcdef@h/x1", "https://0123456789abcdef0123456789abcdef@/1",
                            "https://0123456789abcdef0123456789abcdef@h"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(crash::parse_dsn(bad));
    }
}

TEST(StartupCrashReport, SettingsFromEnvironment) {
    EXPECT_EQ(crash::release_name(), std::string("tesvani@") + TESVANI_VERSION);
    {
        test::ScopedEnv dsn("TESVANI_CRASH_REPORT_DSN", std::nullopt);
        test::ScopedEnv release("TESVANI_CRASH_REPORT_RELEASE", std::nullopt);
        auto settings = crash::settings_from_env();
        ASSERT_TRUE(settings);
        EXPECT_FALSE(settings->dsn);
        EXPECT_EQ(settings->release, crash::release_name());
        EXPECT_TRUE(settings->send_default_pii);
    }
    {
        test::ScopedEnv dsn("TESVANI_CRASH_REPORT_DSN", "not a dsn");
        EXPECT_FALSE(crash::settings_from_env());
    }
}

TEST(StartupCrashReport, IdentityIsStableAndOpaque) {
    auto first = crash::device_id();
    if (!first) GTEST_SKIP() << "this machine has no machine id";
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(crash::device_id().value_or(""), *first);
    EXPECT_FALSE(crash::user());
    ASSERT_TRUE(startup::config_sentry());
    ASSERT_TRUE(crash::user());
    EXPECT_EQ(crash::user()->username, *first);
}
