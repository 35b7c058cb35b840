/*
 * Follows a crash report from the dying process to the HTTP request that delivers it. The first
 * tests cover the inputs: DSN syntax, environment settings and the device id that becomes the user
 * name. The later ones work on a queue folder: a forked child installs the signal handler and
 * crashes, read_report parses what it left, and flush trims, sends and empties a folder of
 * handwritten reports. FeedServer plays the receiving service at 127.0.0.1.
 */
#include "startup/crash_report.h"

#include "startup/crash_send.h"
#include "startup/crash_signal.h"

#include "support/feed_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace tesvani;
namespace crash = tesvani::startup::crash_report;

TEST(StartupCrashReport, DsnRules) {
    // The accepted shape is scheme, key, host and project: a key of 32 lowercase hex digits and a
    // numeric project id.
    auto good = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@reports.example.net/42");
    ASSERT_TRUE(good) << good.error().describe();
    EXPECT_EQ(good->host, "reports.example.net");
    EXPECT_EQ(good->project_id, "42");
    // Plain http is for a local stand-in of the service only.
    for (const char* local : {"http://0123456789abcdef0123456789abcdef@127.0.0.1:5000/7",
                              "http://0123456789abcdef0123456789abcdef@localhost/7",
                              "http://0123456789abcdef0123456789abcdef@[::1]:80/7"}) {
        SCOPED_TRACE(local);
        auto dsn = crash::parse_dsn(local);
        ASSERT_TRUE(dsn) << dsn.error().describe();
        EXPECT_EQ(dsn->scheme, "http");
        // The text form must give back the input exactly, with the port and the brackets of an
        // IPv6 address.
        EXPECT_EQ(crash::dsn_text(*dsn), local);
    }
    EXPECT_EQ(crash::ingest_url(*good), "https://reports.example.net/api/42/envelope/");
    for (const char* bad : {"http://0123456789abcdef0123456789abcdef@h/1", "https://h/1",
                            "http://0123456789abcdef0123456789abcdef@127.0.0.1.example.net/1",
                            "http://0123456789abcdef0123456789abcdef@127.0.0.256/1",
                            "http://0123456789abcdef0123456789abcdef@localhost.example.net/1",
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
        // Having no DSN is a valid configuration: the settings load and dsn stays empty.
        EXPECT_FALSE(settings->dsn);
        EXPECT_EQ(settings->release, crash::release_name());
        EXPECT_TRUE(settings->send_default_pii);
    }
    {
        test::ScopedEnv dsn("TESVANI_CRASH_REPORT_DSN", "not a dsn");
        // A malformed DSN, unlike a missing one, fails the settings as a whole.
        EXPECT_FALSE(crash::settings_from_env());
    }
}

TEST(StartupCrashReport, IdentityIsStableAndOpaque) {
    auto first = crash::device_id();
    if (!first) GTEST_SKIP() << "this machine has no machine id";
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(crash::device_id().value_or(""), *first);
    // Order matters here: user() is empty until config_sentry has run, so this line fails if
    // anything earlier in the same process has configured it.
    EXPECT_FALSE(crash::user());
    ASSERT_TRUE(startup::config_sentry());
    ASSERT_TRUE(crash::user());
    EXPECT_EQ(crash::user()->username, *first);
}

namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no order. A folder that cannot be opened yields an empty
// list, as the error goes to ec instead of being thrown.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Writes by hand the text that read_report parses: the magic line, then a keyword and its value on
// each line. Frames run from the innermost outwards, so 0x5678 is the caller of 0x1234. A crumb
// holds time, level, category and message, in that order.
void write_report(const fs::path& file, const std::string& crumb) {
    std::ofstream out(file);
    out << tesvani::startup::crash_signal::REPORT_MAGIC << "\nsignal 11\ntime 1700000000\nrelease tesvani@9\nexe /x\nbase 0x1000\n"
        << "frame 0x1234\nframe 0x5678\ncrumb 1700000000 info tesvani_lib::a " << crumb << "\n";
}

}  // namespace

// The dying process writes its report with system calls only: a child that crashes leaves one
// whole report with the signal, its user, a stack and the last breadcrumbs, and no partial file.
TEST(StartupCrashReport, AFatalSignalLeavesOneWholeReport) {
    test::TempDir queue;
    // The crash needs a process of its own, as the signal would otherwise end the test runner.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise run or print twice. Codes 3 and 4 tell a failed install and a survived signal
        // apart from a real crash.
        if (!tesvani::startup::crash_signal::install(queue.path().string(), "tesvani@test")) ::_exit(3);
        tesvani::startup::crash_signal::set_user("device-7");
        // 150 crumbs overrun the 100 that are kept, so the report must hold crumbs 50 to 149,
        // oldest first.
        for (int i = 0; i < 150; ++i) tesvani::startup::crash_signal::add_breadcrumb(fmt::format("{} info t crumb {}", 1700000000 + i, i));
        ::raise(SIGSEGV);
        ::_exit(4);
    }
    int status = 0;
    // Waiting for the child to end also ensures that it has finished writing before the folder is
    // read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // It died of the signal (or of the sanitizer's report of it), not on one of its own exits.
    ASSERT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4));
    const auto files = files_in(queue.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".crash");
    auto report = tesvani::startup::crash_send::read_report(files[0]);
    ASSERT_TRUE(report) << report.error().describe();
    EXPECT_EQ(report->signal, SIGSEGV);
    EXPECT_EQ(report->release, "tesvani@test");
    EXPECT_EQ(report->user, "device-7");
    EXPECT_FALSE(report->frames.empty());
    ASSERT_EQ(report->crumbs.size(), 100u);
    EXPECT_EQ(report->crumbs.front(), "1700000050 info t crumb 50");
    EXPECT_EQ(report->crumbs.back(), "1700000149 info t crumb 149");
}

// The queue is sent oldest first and each sent report removed; it is bounded in number and age;
// a refusal or an unreachable service keeps the reports; a secret never leaves.
TEST(StartupCrashReport, TheQueueIsSentBoundedAndKeptWhenItCannotBe) {
    test::TempDir queue;
    for (int i = 0; i < 33; ++i) write_report(queue / fmt::format("{:04}-1.crash", i), "secret-4711 nearby");
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 33; ++i) {
        std::error_code ec;
        // Age is read from the modification time, so it is set explicitly: report i is 100 - i
        // minutes old, which makes 0000 the oldest at 100 minutes and 0031 69 minutes old.
        fs::last_write_time(queue / fmt::format("{:04}-1.crash", i), now - std::chrono::minutes(100 - i), ec);
    }
    // The highest number now has the oldest time, 40 days, so it must go by age although its name
    // sorts last among the reports.
    fs::last_write_time(queue / "0032-1.crash", now - std::chrono::hours(24 * 40));
    test::write_file(queue / "0040-1.part", "tesvani-crash 1\nsig");
    const std::vector<std::string> secrets = {"secret-4711"};
    // A lambda, so that each flush gets a fresh 60 seconds and not what an earlier one left over.
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };

    {
        test::FeedServer refusing("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        auto dsn = crash::parse_dsn(fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/9", refusing.port()));
        ASSERT_TRUE(dsn);
        // Trimming does not depend on delivery. Of 33 reports the 40-day-old one goes, leaving 32,
        // and the cap of 30 then removes 0000 and 0001; the .part file makes the fourth drop.
        const auto outcome = tesvani::startup::crash_send::flush(*dsn, queue.path(), {}, secrets, deadline());
        // The old one, the partial one and the two oldest beyond 30 are dropped; none is sent.
        EXPECT_EQ(outcome.dropped, 4u);
        EXPECT_EQ(outcome.sent, 0u);
        EXPECT_EQ(outcome.kept, 30u);
        EXPECT_EQ(files_in(queue.path()).size(), 30u);
        EXPECT_FALSE(fs::exists(queue / "0000-1.crash"));
        EXPECT_TRUE(fs::exists(queue / "0002-1.crash"));
    }
    {
        int closed = 0;
        {
            // Starting a server and destroying it again yields a port number on which nothing
            // listens any more.
            test::FeedServer gone(test::FeedServer::ok("{}"));
            closed = gone.port();
        }
        auto dsn = crash::parse_dsn(fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/9", closed));
        ASSERT_TRUE(dsn);
        const auto outcome = tesvani::startup::crash_send::flush(*dsn, queue.path(), {}, secrets, deadline());
        // The folder was already down to 30 fresh reports, so a failed connection changes nothing
        // in it.
        EXPECT_EQ(outcome.kept, 30u);
        EXPECT_EQ(files_in(queue.path()).size(), 30u);
    }
    test::FeedServer ingest(test::FeedServer::ok(R"({"id":"1"})"));
    auto dsn = crash::parse_dsn(fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/9", ingest.port()));
    ASSERT_TRUE(dsn);
    const auto outcome = tesvani::startup::crash_send::flush(*dsn, queue.path(), {}, secrets, deadline());
    EXPECT_EQ(outcome.sent, 30u);
    EXPECT_TRUE(files_in(queue.path()).empty());
    // This is just the last of the 30 requests. The search for the secret covers its full text,
    // headers included.
    const std::string request = ingest.last_request();
    EXPECT_TRUE(request.starts_with("POST /api/9/envelope/ HTTP/1.1\r\n")) << request;
    EXPECT_EQ(request.find("secret-4711"), std::string::npos) << request;
    // An envelope is a series of lines, with the event after the envelope and item headers. The
    // last line that opens with a brace is therefore the event, and parsing from there skips
    // everything before it.
    const auto event = nlohmann::json::parse(request.substr(request.rfind("\n{") + 1));
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "[Filtered] nearby");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], "tesvani_lib::a");
    // Outermost caller first.
    EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"][0]["instruction_addr"], "0x5678");
}
