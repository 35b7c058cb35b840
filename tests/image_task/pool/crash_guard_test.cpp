#include "image_task/pool/crash_guard.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace tesvani::image_task::pool::crash_guard {
namespace {

namespace fs = std::filesystem;

class CrashGuard : public ::testing::Test {
protected:
    void SetUp() override {
        work_.emplace("TESVANI_WORK_DIR", dir_.path().string());
        reset();
    }
    void TearDown() override { reset(); }

    static fs::path notes() { return utils::dir::data() / "analysis"; }

    // What a run that ended leaves behind: a note for each file in flight and, when its own fatal
    // signal ended it, the record its handler wrote. Then a new process starts and looks.
    static void died(const std::vector<std::string>& in_flight, const std::optional<std::string>& crashed = {}) {
        fs::create_directories(notes());
        int n = 0;
        for (const auto& path : in_flight) std::ofstream(notes() / ("analysing-" + std::to_string(n++))) << path << '\n';
        if (crashed) std::ofstream(notes() / "crashed") << *crashed << '\n';
        reset();
        // The new process weighs them at its first look.
        (void)is_refused("");
    }

    // One file through its analysis, as a scanner takes it.
    static void analysed(const std::string& path) {
        ASSERT_FALSE(is_refused(path));
        begin(path);
        end();
    }

    test::TempDir dir_;
    std::optional<test::ScopedEnv> work_;
};

TEST_F(CrashGuard, AFileIsRefusedOnlyWhenTheDeathsPointAtIt) {
    struct Death {
        std::vector<std::string> in_flight;
        std::optional<std::string> crashed = std::nullopt;  // the record of our own fatal signal
        std::vector<std::string> analysed_after = {};
    };
    struct Case {
        const char* name;
        std::vector<Death> deaths;
        std::vector<std::string> refused;
    };
    const std::vector<Case> cases = {
        {"killed with several in flight", {{{"a", "b", "c"}}}, {}},
        {"killed again and again with several", {{{"a", "b"}}, {{"a", "c"}}, {{"b", "a"}}}, {}},
        {"killed once with one alone", {{{"a"}}}, {}},
        // Kills from outside are no evidence, however often they land on the lone retry.
        {"alone at ten kills", std::vector<Death>(10, Death{{"a"}, std::nullopt, {}}), {}},
        {"alone at two kills after one with others", {{{"a", "b"}}, {{"a"}}, {{"a"}}}, {}},
        {"crashed in its own thread", {{{"a", "b", "c"}, "b"}}, {"b"}},
        {"crashed elsewhere with several", {{{"a", "b"}, ""}}, {}},
        {"crashed elsewhere, then alone at a crash", {{{"a", "b"}, ""}, {{"a"}, ""}}, {"a"}},
        {"crashed with nothing in flight", {{{}, ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& death : c.deaths) {
            died(death.in_flight, death.crashed);
            for (const auto& path : death.analysed_after) analysed(path);
        }
        EXPECT_EQ(refused(), c.refused);
        // Every note was weighed once and cleared.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(notes(), ec)) {
            const auto name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("analysing-") || name == "crashed") << name;
        }
        fs::remove_all(notes());
        reset();
    }
}

TEST_F(CrashGuard, ARetriedFileIsTriedAloneAndRefusedAgainOnlyByItsOwnCrash) {
    died({"a"}, "a");
    died({"b"}, "b");
    EXPECT_EQ(refused(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(retry({"a", "not refused"}), 1u);
    EXPECT_EQ(refused(), std::vector<std::string>{"b"});
    // Read back by the next process as written.
    reset();
    EXPECT_EQ(refused(), std::vector<std::string>{"b"});
    EXPECT_FALSE(is_refused("a"));
    // Killed from outside during its lone retry: tried again, not refused.
    died({"a"});
    EXPECT_FALSE(is_refused("a"));
    died({"a"}, "a");
    EXPECT_TRUE(is_refused("a"));

    EXPECT_EQ(retry({}), 2u);
    EXPECT_TRUE(refused().empty());
    analysed("a");
    analysed("b");
    died({"a"});
    EXPECT_FALSE(is_refused("a"));
}

TEST_F(CrashGuard, TheFatalSignalHandlerRecordsTheFileOfTheThreadItStruck) {
    install_fatal_record();
    ASSERT_FALSE(is_refused("beside"));
    fs::create_directories(notes());
    std::ofstream(notes() / "analysing-99") << "beside\n";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        begin("struck");
        ::raise(SIGABRT);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The process still ends by the signal, after the record.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    reset();
    EXPECT_TRUE(is_refused("struck"));
    EXPECT_FALSE(is_refused("beside"));
}

}  // namespace
}  // namespace tesvani::image_task::pool::crash_guard
