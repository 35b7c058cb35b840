// The program as a whole: single instance and running without a display. These start the built
// program with a private session bus and private folders.
#include "database/database.h"
#include "server/client.h"
#include "support/feed_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/env_switch.h"

#include <fmt/core.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace tesvani;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: these programs run with sanitizers, often beside other test runs on the machine.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds deadline = 180s) {
    // The steady clock keeps the deadline right when the system time is changed. The condition is
    // asked before the clock is read, so one that came true during the last sleep still counts.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A session bus of our own, so that parallel tests do not meet each other's instances.
class PrivateBus {
public:
    // The daemon forks into the background, so the command ends and pclose() returns while the bus
    // lives on. It prints its address first and its process id second, one per line, and the reads
    // follow that order. If it cannot be started the address stays empty, which the tests check
    // before they launch anything.
    PrivateBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        char line[512];
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            address_ = line;
            // Cuts the line break off the address. For a line of nothing else the search gives
            // npos, and npos + 1 is 0, so the whole text is erased.
            address_.erase(address_.find_last_not_of("\n") + 1);
            if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
        }
        if (out != nullptr) ::pclose(out);
    }
    ~PrivateBus() {
        // The check must stay: kill() with -1, the value kept when no id was read, would signal
        // every process this user may signal.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

    // Asks the bus itself whether a program holds the name. Each call opens a connection of its
    // own and drops it again, so a poll leaves nothing behind, and a failure to connect or to get
    // an answer counts as not owned.
    bool has_owner(const char* name) const {
        GError* error = nullptr;
        // The message bus flag makes GLib introduce itself to the daemon; without that greeting
        // the bus would not accept the call below.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_clear_error(&error);
        g_object_unref(bus);
        return owned;
    }

private:
    std::string address_;
    pid_t pid_ = -1;
};

// The program started with `env` changes (an empty value removes a variable); its standard
// output and error go to a file.
class Program {
public:
    //! `launcher` runs before the program (a command that then executes it), when given; the
    //! program gets `args` and starts in `folder` (else in this process's current folder).
    Program(const std::map<std::string, std::string>& changes, const fs::path& output,
            std::vector<std::string> launcher = {}, const std::vector<std::string>& args = {},
            const std::optional<fs::path>& folder = std::nullopt)
        : output_(output) {
        // The changes go into a copy, so the environment of the test process stays as it is and
        // each program can get its own.
        auto env = utils::env::snapshot();
        for (const auto& [name, value] : changes) {
            if (value.empty()) env.erase(name);
            else env[name] = value;
        }
        // Full stacks, so that leaks of the system libraries' load-time set-up can be told apart.
        if (auto asan = env.find("ASAN_OPTIONS"); asan != env.end()) asan->second += ":fast_unwind_on_malloc=0";
        std::vector<std::string> lines;
        for (const auto& [name, value] : env) lines.push_back(name + "=" + value);
        // The pointers refer into the strings of `lines`, so they are taken only once that list is
        // complete. Adding a line afterwards could move the strings and leave the pointers
        // dangling.
        std::vector<char*> envp;
        for (auto& line : lines) envp.push_back(line.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Errors go to a duplicate of the descriptor just opened, not to a second opening of the
        // file. Both then share one write position and appear in the order written instead of
        // overwriting each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The actions run in the order they were added, so the output file is opened before the
        // folder changes and a relative output path still refers to this process's folder.
        if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
        // With a launcher its words come first and the program becomes its argument. Since the
        // launcher replaces itself with the program, the process id stays the same, and signals
        // and exit codes are those of the program.
        launcher.push_back(std::string(TESVANI_TEST_BINARY_DIR) + "/tesvani");
        launcher.insert(launcher.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : launcher) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawn() does not search PATH, which is why launchers are given by full path. A
        // failure leaves the id at -1, and started() reports it.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // running() also collects a finished child. An id that was already collected may belong to
        // another process by now, so it is not signalled.
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // A finished child can be collected only once, so its status is stored here and later calls
    // answer from it. wait_exit() relies on this side effect for the status it decodes.
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return false;
        }
        return true;
    }
    //! The exit code once the program ended within the deadline; -1 otherwise.
    int wait_exit(std::chrono::seconds deadline = 180s) {
        // A program that ended by a signal gives 128 plus the signal's number, as a shell reports
        // it, so SIGSEGV, number 11, gives 139. Call this only for a program that started, because
        // the status read here exists only after running() has collected a child.
        if (!wait_for([&] { return !running(); }, deadline)) return -1;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }
    // Only asks the program to stop. Follow it with wait_exit() to learn whether it ended and with
    // which code.
    void terminate() { ::kill(pid_, SIGTERM); }
    //! Kills the program at once and waits for it.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        // Returning before the process is gone would let the next start on the same folder meet
        // one that is still dying.
        wait_exit();
    }
    std::string output() const { return test::read_file(output_); }
    // Reads the output file anew on each call, so it can be polled while the program writes. The
    // search moves on by one character after a match, so overlapping matches count separately.
    std::size_t count(std::string_view text) const {
        std::string all = output();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A port nobody listens on right now.
int free_port() {
    // The address keeps port 0, which makes the kernel choose a free port; getsockname() then
    // tells which one it was.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The status line of a plain GET on the loopback address.
std::string get_status(int port, const char* path) {
    // Returns an empty text when nothing accepts the connection, and tests use that as the sign
    // that no server listens. HTTP/1.0 needs no Host header, so the request is a single line, and
    // the status line is expected within the first 256 bytes of the reply.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[256];
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

// Each call picks a new port, so a test that needs the port reads it from the map it got. Two
// programs started with the same map share the work folder, the bus and the port, as two launches
// by one user would.
std::map<std::string, std::string> private_env(const test::TempDir& dir, const PrivateBus& bus) {
    return {{"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "home" / "share").string()},
            {"TESVANI_WORK_DIR", dir.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"NO_AT_BRIDGE", "1"},
            {"TESVANI_SERVER_PORT", std::to_string(free_port())}};
}

// The same without a display: the program runs without its window.
std::map<std::string, std::string> headless_env(const test::TempDir& dir, const PrivateBus& bus) {
    auto env = private_env(dir, bus);
    // An empty value makes Program remove the variable, so the test machine's own display does not
    // reach the program.
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    return env;
}

// The tests recognise how far a program has come by these log texts. If the program words a line
// differently, waits for it run to their deadline and checks that count it as absent prove
// nothing.
constexpr std::string_view NO_DISPLAY_LINE = "no display: running without the window";
// The local server's line; the LAN side servers log the same text under targets of their own.
constexpr std::string_view MAIN_SERVER_STARTED = "[tesvani_lib::server] server start!";
constexpr std::string_view STARTUP_LINE = "启动图像处理任务池";

}  // namespace

TEST(EntryApp, SecondLaunchHandsOverAndExits) {
    if (!utils::env::get("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = private_env(dir, bus);

    Program first(env, dir / "first.txt");
    ASSERT_TRUE(first.started());
    // Waits like this one also end when the program does, so a failed start is reported at once
    // and not after the full deadline. The check that follows tells the two outcomes apart.
    ASSERT_TRUE(wait_for([&] { return bus.has_owner("com.tesvani.app") || !first.running(); }));
    ASSERT_TRUE(first.running()) << first.output();

    // The same environment means the same bus, where the first program already owns the name. The
    // second must find it there and leave with status 0.
    Program second(env, dir / "second.txt");
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    // It left before starting any task.
    EXPECT_EQ(second.count(STARTUP_LINE), 0u) << second.output();
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(bus.has_owner("com.tesvani.app"));

    first.terminate();
    EXPECT_EQ(first.wait_exit(), 0) << first.output();
    EXPECT_EQ(first.count(NO_DISPLAY_LINE), 0u);
}

// Without a session bus (a server, a container, an SSH session) a second launch on the same
// library leaves at once, naming the process that has it open; one killed outright leaves
// nothing that blocks the next start.
TEST(EntryApp, ASecondLaunchWithoutABusOnTheSameLibraryExitsNamingTheFirst) {
    test::TempDir dir;
    fs::create_directories(dir / "run");
    std::map<std::string, std::string> env{{"HOME", (dir / "home").string()},
                                           {"XDG_DATA_HOME", (dir / "home" / "share").string()},
                                           {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                           {"TESVANI_WORK_DIR", dir.path().string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"TESVANI_SERVER_PORT", std::to_string(free_port())}};
    // True only for a program that has logged its server line and is still running, so one that
    // served briefly and then died does not count as started.
    const auto started = [](Program& program) {
        return wait_for([&] { return program.count(MAIN_SERVER_STARTED) > 0 || !program.running(); }) &&
               program.running();
    };

    Program first(env, dir / "first.txt");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(started(first)) << first.output();
    // The second program gets a port of its own, so its exit comes from the open library and not
    // from a port that is taken. It also shows that the address in its message is the first
    // program's and not the one it was given.
    const auto first_port = env["TESVANI_SERVER_PORT"];
    env["TESVANI_SERVER_PORT"] = std::to_string(free_port());
    Program second(env, dir / "second.txt");
    EXPECT_EQ(second.wait_exit(60s), 75) << second.output();
    EXPECT_EQ(second.count("is open in another process"), 1u) << second.output();
    EXPECT_EQ(second.count(fmt::format("pid {},", first.pid())), 1u) << second.output();
    EXPECT_EQ(second.count(fmt::format("http://127.0.0.1:{}/", first_port)), 1u) << second.output();
    EXPECT_EQ(second.count(STARTUP_LINE), 0u) << second.output();
    // The empty reply means that nothing accepted a connection on the second program's port.
    EXPECT_EQ(get_status(std::stoi(env["TESVANI_SERVER_PORT"]), "/_ping"), "");
    EXPECT_TRUE(first.running());

    // A kill gives the program no chance to tidy up, so whatever marks the library as open has to
    // lapse with the process. The third start uses the same folder, with the port the second one
    // was given.
    first.kill_now();
    Program third(env, dir / "third.txt");
    ASSERT_TRUE(started(third)) << third.output();
    EXPECT_EQ(get_status(std::stoi(env["TESVANI_SERVER_PORT"]), "/_ping"), "HTTP/1.0 200 OK") << third.output();
    third.terminate();
    EXPECT_EQ(third.wait_exit(), 0) << third.output();
}

// The window toolkit reads the environment on its own thread while the start-up task exports
// the settings: start after start, none may crash or leave a sanitizer report. A modest count
// here; `bench/sanitizer_loops.sh start` runs many.
TEST(EntryApp, StartsAndStopsOverAndOverWithoutACrash) {
    if (!utils::env::get("DISPLAY")) GTEST_SKIP() << "needs a display";
    // A positive number in the variable replaces the default of 4; unset, zero or negative keeps
    // it.
    const int starts = utils::env::integer("TESVANI_START_LOOP") > 0 ? utils::env::integer("TESVANI_START_LOOP") : 4;
    for (int start = 0; start < starts; ++start) {
        SCOPED_TRACE(start);
        // The folder and the bus are new on each turn, so every start is a first start and does
        // the full set-up again.
        test::TempDir dir;
        PrivateBus bus;
        ASSERT_FALSE(bus.address().empty());
        Program program(private_env(dir, bus), dir / "out.txt");
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for([&] { return program.count(STARTUP_LINE) > 0 || !program.running(); }));
        program.terminate();
        EXPECT_EQ(program.wait_exit(), 0) << program.output();
        // Address, leak and thread sanitizer reports carry the word `Sanitizer` in their names,
        // while the undefined behaviour checks print `runtime error`. Both texts are looked for,
        // because a report need not change the exit code.
        EXPECT_EQ(program.count("Sanitizer"), 0u) << program.output();
        EXPECT_EQ(program.count("runtime error"), 0u) << program.output();
    }
}

TEST(EntryApp, RunsWithoutDisplayAndStopsOnSigterm) {
    test::TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = headless_env(dir, bus);

    Program program(env, dir / "out.txt");
    ASSERT_TRUE(program.started());
    // The wait asks for both lines, so it does not depend on which of them is logged first.
    ASSERT_TRUE(wait_for([&] {
        return (program.count(STARTUP_LINE) > 0 && program.count(NO_DISPLAY_LINE) > 0) || !program.running();
    })) << program.output();
    ASSERT_TRUE(program.running()) << program.output();
    EXPECT_EQ(program.count(NO_DISPLAY_LINE), 1u) << program.output();
    // It serves: the local server answers.
    ASSERT_TRUE(wait_for([&] { return program.count(MAIN_SERVER_STARTED) > 0 || !program.running(); }));
    EXPECT_EQ(get_status(std::stoi(env["TESVANI_SERVER_PORT"]), "/_ping"), "HTTP/1.0 200 OK") << program.output();
    EXPECT_TRUE(fs::exists(dir / "home" / "share" / "com.tesvani.app" / "logs" / "tesvani.log"));
    // The first start leaves what it makes the user's alone, as every later start does.
    const auto mode = [](const fs::path& path) {
        // Gives the permission bits without the file type. If the path cannot be examined the
        // result is 07777, which equals neither expected mode, so a missing file fails the
        // comparison. lstat() does not follow links, so a link is judged by its own mode.
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 07777u;
    };
    const auto logs = dir / "home" / "share" / "com.tesvani.app" / "logs";
    EXPECT_EQ(mode(logs), 0700u);
    EXPECT_EQ(mode(logs / "tesvani.log"), 0600u);
    const auto tables = dir / "data" / "arroy";
    // The table file may appear later than the server's line, so it is waited for before the
    // folder is listed.
    ASSERT_TRUE(wait_for([&] { return fs::exists(tables / "image_embedding.table") || !program.running(); }))
        << program.output();
    EXPECT_EQ(mode(tables), 0700u);
    for (const auto& entry : fs::directory_iterator(tables)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(mode(entry.path()), 0600u);
    }
    // A first start on an empty work folder logs no error; only the model files, which this
    // machine lacks by design, are reported missing.
    EXPECT_EQ(program.count("[ERROR]"), program.count("[ERROR][tesvani_lib::utils::resource]"))
        << program.output();

    program.terminate();
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
    EXPECT_EQ(program.count(NO_DISPLAY_LINE), 1u);
}

// A library database that a newer version wrote: every table of this one, plus a migration
// this version does not know.
void write_newer_library(const fs::path& file) {
    // The assertions here leave only this helper, so after a failure the calling test still goes
    // on, with the failure recorded.
    fs::create_directories(file.parent_path());
    auto url = "sqlite://" + file.string() + "?mode=rwc";
    auto pool = database::open_library(url);
    ASSERT_TRUE(pool) << pool.error().describe();
    // The library is opened the regular way first, so it has the full schema. The added version is
    // then the only thing that sets it apart from a current one.
    auto added = pool->execute(
        "INSERT INTO seaql_migrations (version, applied_at) VALUES ('m20991231_000000_future', 1)");
    ASSERT_TRUE(added) << added.error().describe();
    // Moves what is still in the write-ahead log into the database file. The caller compares that
    // file's bytes before and after the start, so the extra row has to be in it and not in a side
    // file.
    ASSERT_TRUE(pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    ASSERT_TRUE(pool->close());
}

// Asking what the program is answers at once and starts nothing: no data folder, cache or log
// appears in the current folder or the home folder.
TEST(EntryApp, VersionHelpAndUnknownArgumentsAnswerAndEndWithoutWritingAnything) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> said;
    };
    const std::vector<std::string> usage = {
        "Usage: tesvani [--version | --help]", "TESVANI_SERVER_PORT", "TESVANI_DECODE_MEGAPIXELS",
        "TESVANI_DECODE_MEMORY_MB", "TESVANI_CRASH_REPORT_DSN", "TESVANI_CRASH_REPORT_RELEASE",
        "TESVANI_LOGIN_USERNAME", "TESVANI_LOGIN_PASSWORD", "TESVANI_TOKEN_SECRET", "SECRET_KEY"};
    // Takes the lines by value and appends to the copy, so the shared usage list stays unchanged
    // for the other cases.
    auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    // Both questions end with 0. An argument that is not understood, or two options at once, ends
    // with 2 and prints the complaint along with the full usage text.
    const Case cases[] = {
        {{"--version"}, 0, {std::string("tesvani ") + TESVANI_VERSION + "\n"}},
        {{"--help"}, 0, usage},
        {{"--verbose"}, 2, with(usage, {"tesvani: unknown argument '--verbose'"})},
        {{"photos"}, 2, with(usage, {"tesvani: unknown argument 'photos'"})},
        {{"--help", "--version"}, 2, with(usage, {"tesvani: give one option at most"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        // The output file has a folder of its own, because the other two must still be empty at
        // the end.
        test::TempDir out;
        test::TempDir folder;
        test::TempDir home;
        // TESVANI_WORK_DIR is removed so that it cannot send data elsewhere, and the home, data
        // and cache locations all lie in folders the test looks into.
        const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                        {"XDG_DATA_HOME", (home / "share").string()},
                                                        {"XDG_CACHE_HOME", (home / "cache").string()},
                                                        {"TESVANI_WORK_DIR", ""},
                                                        {"DISPLAY", ""},
                                                        {"WAYLAND_DISPLAY", ""},
                                                        {"TESVANI_SERVER_PORT", std::to_string(free_port())}};
        Program program(env, out / "out.txt", {}, c.args, folder.path());
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait_exit(60s), c.code) << program.output();
        for (const auto& text : c.said) EXPECT_NE(program.output().find(text), std::string::npos) << text;
        for (const auto* dir : {&folder, &home}) {
            EXPECT_TRUE(fs::is_empty(dir->path())) << fs::directory_iterator(dir->path())->path();
        }
    }
}

TEST(EntryApp, StartUpFailuresEndTheProgramAndLeaveTheFileAlone) {
    struct Case {
        const char* name;
        // Called with the path of the data folder before anything exists there. Two cases put a
        // database file inside it, and the third puts a plain file at the path itself.
        std::function<void(const fs::path& data)> prepare;
        const char* cause;
    };
    const Case cases[] = {
        {"a file that is no database",
         [](const fs::path& data) { test::write_file(data / "database.db", std::string(5000, 'x')); },
         "file is not a database"},
        {"a database of a newer version",
         [](const fs::path& data) { write_newer_library(data / "database.db"); },
         "m20991231_000000_future"},
        {"a data folder that cannot hold the database",
         [](const fs::path& data) { test::write_file(data, "a file where the folder should be"); },
         "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PrivateBus bus;
        ASSERT_FALSE(bus.address().empty());
        auto env = headless_env(dir, bus);
        auto data = dir / "data";
        c.prepare(data);
        // Where the data folder is really a file, that file is the one that must stay unchanged;
        // otherwise it is the database.
        auto watched = fs::is_directory(data) ? data / "database.db" : data;
        auto before = test::read_file(watched);

        Program program(env, dir / "out.txt");
        ASSERT_TRUE(program.started());
        EXPECT_EQ(program.wait_exit(), 1) << program.output();
        // The message has to name the database path as well as the cause, even where no such file
        // could be made.
        EXPECT_NE(program.output().find((data / "database.db").string()), std::string::npos) << program.output();
        EXPECT_NE(program.output().find(c.cause), std::string::npos) << program.output();
        EXPECT_EQ(program.count(MAIN_SERVER_STARTED), 0u);
        EXPECT_EQ(test::read_file(watched), before);
    }
}

TEST(EntryApp, RaisesTheOpenFileLimitToTheHardLimit) {
    test::TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = headless_env(dir, bus);

    // The program inherits a low soft limit from this process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The hard limit must lie above the 256 set below, or there would be no raise to see.
    if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is already low";
    rlimit low = saved;
    low.rlim_cur = 256;
    // A child inherits the limits in force when it is spawned, so the soft limit is lowered just
    // for that moment. It is restored before anything else is checked, so a failing start does not
    // leave the later tests with 256 descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Program program(env, dir / "out.txt");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for([&] { return program.count(MAIN_SERVER_STARTED) > 0 || !program.running(); }));
    ASSERT_TRUE(program.running()) << program.output();

    auto limits = test::read_file(fs::path("/proc") / std::to_string(program.pid()) / "limits");
    // The kernel lists the soft limit first and the hard one second, each padded to 20 characters
    // and followed by a blank. Finding the same value twice at width 21 shows that the soft limit
    // was raised all the way: for 4096 that is `4096` and 17 blanks, two times over.
    auto line = limits.substr(limits.find("Max open files"));
    line = line.substr(0, line.find('\n'));
    std::string hard = saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
    EXPECT_NE(line.find(fmt::format("{:<21}{:<21}", hard, hard)), std::string::npos) << line;
    program.terminate();
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// A connection to the loopback port, or -1.
int connect_to(int port) {
    // The caller owns the returned descriptor and closes it. The close-on-exec flag keeps it from
    // being passed to programs started while it is open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(EntryApp, KeepsServingWhenClientsHoldMoreConnectionsThanItHasDescriptors) {
    test::TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = headless_env(dir, bus);
    auto port = std::stoi(env["TESVANI_SERVER_PORT"]);

    // A hard limit the program cannot raise.
    Program program(env, dir / "out.txt", {"/usr/bin/prlimit", "--nofile=512:512", "--"});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(wait_for([&] { return program.count(MAIN_SERVER_STARTED) > 0 || !program.running(); }));
    ASSERT_TRUE(program.running()) << program.output();

    // Idle connections, as half-sent requests or forgotten keep-alive ones would be.
    std::vector<int> idle;
    // 800 connections are more than the 512 descriptors allowed to the program, so it cannot hold
    // them all at once, and still each attempt must succeed. This process holds 800 sockets too,
    // so its own soft limit has to be higher than that.
    for (int i = 0; i < 800; ++i) {
        int fd = connect_to(port);
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 800u);
    int ping = connect_to(port);
    ASSERT_GE(ping, 0);
    // Without a receive timeout an unanswered request would block the test for good. With it the
    // read fails after 60 seconds, the reply stays empty and the comparison reports it.
    timeval deadline{60, 0};
    ::setsockopt(ping, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    std::string request = "GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ASSERT_EQ(::write(ping, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[256];
    auto n = ::read(ping, buffer, sizeof buffer);
    std::string reply(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK") << program.output();
    ::close(ping);
    for (int fd : idle) ::close(fd);

    EXPECT_TRUE(program.running());
    program.terminate();
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

TEST(EntryApp, AcknowledgedWritesSurviveKills) {
    test::TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    auto env = headless_env(dir, bus);
    auto port = static_cast<std::uint16_t>(std::stoi(env["TESVANI_SERVER_PORT"]));

    std::mutex mutex;
    // Collected over all rounds, which share one folder and thus one database. A row acknowledged
    // in the first round must therefore survive all 20 kills.
    std::set<std::int64_t> acknowledged;  // guarded by mutex
    constexpr int rounds = 20;
    constexpr int writers = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Program program(env, dir / fmt::format("out-{}.txt", round));
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for([&] { return program.count(MAIN_SERVER_STARTED) > 0 || !program.running(); }));
        ASSERT_TRUE(program.running()) << program.output();

        // Writers create rows as fast as the server answers; a row counts once its reply came.
        std::atomic<int> acked_this_round{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            // The writer's number is copied because the loop changes it while the threads run. The
            // rest is captured by reference, which works because the threads are joined before the
            // round ends.
            threads.emplace_back([&, w] {
                try {
                    server::test::Connection c(port);
                    for (int i = 0;; ++i) {
                        // `images.path` is unique, so a repeated name would be refused. Round,
                        // writer and counter together give each row its own, such as `r3w1i27`.
                        auto hash = fmt::format("r{}w{}i{}", round, w, i);
                        auto body = fmt::format(
                            R"({{"name":"{0}.jpg","path":"/p/{0}.jpg","folder":"/p","mime":"image/jpeg","size":1,"file_hash":"{0}"}})",
                            hash);
                        c.send(fmt::format("POST /api/images HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                                           "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                           port, body.size(), body));
                        auto reply = c.read_reply();
                        if (reply.status != 200) return;
                        // The id is taken as the number after the first colon of the reply, and
                        // stoll() stops at the first character that is no digit.
                        auto id = std::stoll(reply.body.substr(reply.body.find(':') + 1));
                        // The id is recorded only after its reply was read. A row stored just
                        // before the kill, whose reply got lost, is left out, so the final check
                        // asks only that acknowledged rows are stored and allows extra ones.
                        std::scoped_lock lock(mutex);
                        acknowledged.insert(id);
                        ++acked_this_round;
                    }
                } catch (const std::exception&) {
                    // The connection ended with the program.
                }
            });
        }
        // Killed at a different point of the writing each round.
        const int wanted = 10 + round * 7;
        // The kill comes after 10 acknowledged rows in the first round and 7 more in each later
        // one, up to 10 + 19 * 7 = 143 in the last.
        EXPECT_TRUE(wait_for([&] { return acked_this_round >= wanted || !program.running(); }))
            << program.output();
        // The kill has to come before the joins: the writers loop without an end and leave only
        // when the connection breaks or a request is not answered with 200.
        program.kill_now();
        for (auto& thread : threads) thread.join();
    }

    auto url = "sqlite://" + (dir / "data" / "database.db").string() + "?mode=rw";
    // Opened directly and not through the program, so that what the last kill left behind is
    // examined as it is. The earlier kills were each followed by the program's own start on the
    // same file.
    auto pool = database::Connection::open(database::read_write_options(url));
    ASSERT_TRUE(pool) << pool.error().describe();
    auto check = pool->query_value("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(*(*check)->text(), "ok");
    auto rows = pool->query("SELECT id FROM images");
    ASSERT_TRUE(rows);
    std::set<std::int64_t> stored;
    for (const auto& row : *rows) stored.insert(*row.at(0).integer());
    std::size_t lost = 0;
    for (auto id : acknowledged) lost += stored.contains(id) ? 0 : 1;
    EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged rows";
    // Keeps the test from passing with next to nothing written: 20 rounds times 10 rows is 200,
    // well below the 1530 that the round targets add up to.
    EXPECT_GE(acknowledged.size(), static_cast<std::size_t>(rounds * 10));
}

// A crash of the program leaves a report in the queue; a start without a DSN sends nothing, and
// the next start with one sends it to the service's ingest address, as one envelope.
// A token secret that is empty or blank signs tokens that prove nothing: the program says why and
// exits with status 1, as when its server cannot start; it never stays, serving nothing.
TEST(EntryApp, AnEmptyOrBlankTokenSecretEndsTheProgramWithStatus1) {
    for (const std::string secret : {"", " ", "\t \n"}) {
        SCOPED_TRACE("secret of " + std::to_string(secret.size()) + " bytes");
        test::TempDir dir;
        PrivateBus bus;
        ASSERT_FALSE(bus.address().empty());
        auto env = headless_env(dir, bus);
        // The variable is set through `env`, because an empty value in the map would remove it
        // instead of setting it to nothing.
        Program program(env, dir / "out.txt", {"/usr/bin/env", "TESVANI_TOKEN_SECRET=" + secret});
        ASSERT_TRUE(program.started());
        const int code = program.wait_exit(120s);
        EXPECT_EQ(code, 1) << program.output();
        // -1 means that the program was still running at the deadline. It is then asked to stop,
        // so the result also tells whether it hangs or merely stays up.
        if (code == -1) {
            program.terminate();
            EXPECT_NE(program.wait_exit(30s), -1) << "SIGTERM did not end it";
        }
        EXPECT_NE(program.output().find("TESVANI_TOKEN_SECRET"), std::string::npos) << program.output();
        EXPECT_EQ(program.count(MAIN_SERVER_STARTED), 0u);
    }
}

TEST(EntryApp, ACrashIsReportedAtTheNextStartWithADsn) {
    test::TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // Stands in for the reporting service: it answers every report with success and keeps the last
    // request, which stays empty until something is sent.
    test::FeedServer ingest(test::FeedServer::ok(R"({"id":"1"})"));
    const std::string key = "0123456789abcdef0123456789abcdef";
    auto env = headless_env(dir, bus);
    env["TESVANI_LOGIN_USERNAME"] = "owner";
    env["TESVANI_LOGIN_PASSWORD"] = "pw-never-sent-4711";
    // The parts of this address come back in the checks below: the 42 in the path of the request
    // and the key in its authorization header.
    env["TESVANI_CRASH_REPORT_DSN"] = fmt::format("http://{}@127.0.0.1:{}/42", key, ingest.port());
    const fs::path queue = dir / "data" / "crash-reports";
    // Lists the reports waiting on disk. With the error code given, a folder that does not exist
    // yields an empty listing instead of an exception, so it counts as an empty queue.
    const auto queued = [&] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(queue, ec)) out.push_back(e.path());
        return out;
    };

    {
        Program crashing(env, dir / "crash.txt");
        ASSERT_TRUE(crashing.started());
        ASSERT_TRUE(wait_for([&] { return crashing.count(MAIN_SERVER_STARTED) > 0 || !crashing.running(); }));
        ASSERT_TRUE(crashing.running()) << crashing.output();
        // The log names a file of the user's and the data folder; the report will not.
        get_status(std::stoi(env["TESVANI_SERVER_PORT"]),
                   ("/api/utils/file/read?path=" + (dir / "photos" / "outside" / "private-diary-2026.jpg").string()).c_str());
        // The crash must come after the file name was logged. Otherwise the later search for that
        // name in the report would find nothing for the wrong reason.
        ASSERT_TRUE(wait_for([&] { return crashing.count("private-diary-2026.jpg") > 0 || !crashing.running(); }));
        ::kill(crashing.pid(), SIGSEGV);
        // Above 128 means ended by a signal, so writing the report must not turn the crash into an
        // ordinary exit.
        EXPECT_GT(crashing.wait_exit(), 128) << crashing.output();
    }
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].extension(), ".crash");
    EXPECT_TRUE(ingest.last_request().empty());

    {
        auto without = env;
        // The empty value removes the variable. This run must neither send the waiting report nor
        // discard it, as the two checks after it show.
        without["TESVANI_CRASH_REPORT_DSN"] = "";
        Program quiet(without, dir / "quiet.txt");
        ASSERT_TRUE(wait_for([&] { return quiet.count(MAIN_SERVER_STARTED) > 0 || !quiet.running(); }));
        quiet.terminate();
        EXPECT_EQ(quiet.wait_exit(), 0) << quiet.output();
    }
    EXPECT_TRUE(ingest.last_request().empty());
    ASSERT_EQ(queued().size(), 1u);

    Program sending(env, dir / "send.txt");
    ASSERT_TRUE(sending.started());
    // The report leaves the queue once it has been dealt with, so an empty queue is the moment to
    // look at what arrived.
    ASSERT_TRUE(wait_for([&] { return queued().empty() || !sending.running(); })) << sending.output();
    ASSERT_TRUE(sending.running()) << sending.output();
    const std::string request = ingest.last_request();
    EXPECT_TRUE(request.starts_with("POST /api/42/envelope/ HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Content-Type: application/x-sentry-envelope\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find(fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tesvani/{}, sentry_key={}\r\n",
                                       TESVANI_VERSION, key)),
              std::string::npos)
        << request;
    EXPECT_EQ(request.find("pw-never-sent-4711"), std::string::npos);

    // Envelope: its header, the item's header with the payload's length, the event.
    std::vector<std::string> lines;
    // The body begins after the blank line that ends the headers, and the 4 skips those two line
    // breaks.
    std::istringstream body(request.substr(request.find("\r\n\r\n") + 4));
    for (std::string line; std::getline(body, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << request;
    const auto head = nlohmann::json::parse(lines[0]);
    const auto item = nlohmann::json::parse(lines[1]);
    const auto event = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(head["event_id"], event["event_id"]);
    EXPECT_EQ(head["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(item["type"], "event");
    // The length counts the bytes of the event's line without its line break, which getline() has
    // already removed.
    EXPECT_EQ(item["length"], lines[2].size());
    EXPECT_EQ(event["release"], std::string("tesvani@") + TESVANI_VERSION);
    EXPECT_EQ(event["level"], "fatal");
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    // The last breadcrumbs: what the program logged before it died.
    bool started_crumb = false;
    for (const auto& crumb : event["breadcrumbs"]["values"]) {
        started_crumb = started_crumb || crumb["message"].get<std::string>().find("server start!") != std::string::npos;
    }
    EXPECT_TRUE(started_crumb) << event.dump();
    // No file or folder of the user's: paths are reduced to their kind.
    EXPECT_EQ(request.find("private-diary-2026"), std::string::npos) << event.dump();
    EXPECT_EQ(request.find(dir.path().string()), std::string::npos) << event.dump();
    // Proves that the logged request is in the report in its reduced form. Without this, the two
    // searches before it could pass simply because the line was never included.
    EXPECT_NE(event["breadcrumbs"].dump().find("path=<photo>.jpg"), std::string::npos) << event.dump();
    EXPECT_LE(event["breadcrumbs"]["values"].size(), 100u);
    // The user's name is checked only on a machine that has an id file, and there it must be 32
    // characters long.
    if (fs::exists("/etc/machine-id") || fs::exists("/var/lib/dbus/machine-id")) {
        EXPECT_EQ(event["user"]["username"].get<std::string>().size(), 32u) << event.dump();
    }

    // The report goes out before the program handles SIGTERM: a signal then would end it as
    // the default action does. A clean stop is asked of a started program.
    ASSERT_TRUE(wait_for([&] { return sending.count(MAIN_SERVER_STARTED) > 0 || !sending.running(); }));
    sending.terminate();
    EXPECT_EQ(sending.wait_exit(), 0) << sending.output();
}
