/*
 * Runs real programs to check how arguments, environment, exit status and time limits are passed
 * on. A program that starts and fails still yields its status as a value; errors are for programs
 * that could not start or ran out of time.
 */
#include "utils/cmd.h"
#include "utils/env.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace tesvani::utils::cmd {
namespace {
namespace stdfs = std::filesystem;

TEST(UtilsCmd, RunsWithArgumentListAndReportsStatus) {
    test::TempDir t;
    // Shell metacharacters reach the program as one plain argument.
    auto touched = execute_command_hidden("touch", {"a; rm -rf b", "$(x)"}, t.path());
    ASSERT_TRUE(touched) << touched.error().describe();
    EXPECT_EQ(*touched, 0);
    EXPECT_TRUE(stdfs::exists(t / "a; rm -rf b"));
    EXPECT_TRUE(stdfs::exists(t / "$(x)"));

    auto failed = execute_command_hidden("sh", {"-c", "echo noise; exit 3"}, std::nullopt);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, 3);
}

// Once threads may read the C environment, setting a variable must not write it (setenv moves
// it under a reader); the process and its children still see the new value.
TEST(UtilsCmd, ASealedEnvironmentChangesOnlyTheGuardedCopy) {
    test::TempDir t;
    env::set("TESVANI_TEST_SEALED", "before");
    env::seal();
    env::set("TESVANI_TEST_SEALED", "after");
    const char* c_value = std::getenv("TESVANI_TEST_SEALED");
    // The text is copied at once, since the pointer from getenv may not survive later changes to
    // the environment.
    const std::string seen = c_value ? c_value : "";
    auto printed = execute_command_hidden("sh", {"-c", "printf %s \"$TESVANI_TEST_SEALED\" > out"}, t.path());
    // The seal and the variable are undone before the checks, so a failing assertion cannot leave
    // them behind for other tests.
    env::reset_seal_for_tests();
    env::remove("TESVANI_TEST_SEALED");
    EXPECT_EQ(seen, "before");
    EXPECT_EQ(env::get("TESVANI_TEST_SEALED"), std::nullopt);
    ASSERT_TRUE(printed) << printed.error().describe();
    std::ifstream out(t / "out");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "after");
}

TEST(UtilsCmd, StartFailuresAreErrors) {
    test::TempDir t;
    EXPECT_TRUE(execute_command_hidden("no-such-program-tesvani", {}, std::nullopt).has_error());
    // An existing program still fails to start when its working folder is missing.
    EXPECT_TRUE(execute_command_hidden("true", {}, t / "missing").has_error());
}

TEST(UtilsCmd, TimeLimitKillsAndReapsTheProgram) {
    // exec replaces the shell with sleep, so the process that gets killed is the sleep itself and
    // no grandchild lingers.
    auto slow = execute_command_hidden("/bin/sh", {"-c", "exec sleep 30"}, std::nullopt, std::chrono::seconds(1));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "sh timed out after 1 s");
    // -1 with ECHILD means that this process has no children left; a child still running would
    // give 0, and an unreaped one its process id.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    auto quick = execute_command_hidden("sh", {"-c", "exit 4"}, std::nullopt, std::chrono::seconds(60));
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 4);
}

}  // namespace
}  // namespace tesvani::utils::cmd
