/*
 * Starts a program with a controlled environment, waits until it answers over HTTP, and stops it
 * or collects its exit status. The constructor makes the work folder and the bus, start picks a
 * port and spawns the process, and ping tells when it is ready. pid_ is the shared state: it is
 * positive only while a child is still to be reaped, and start, kill and wait_end set it to -1
 * once waitpid has done so. One Program can be started again after its child has ended.
 */
#pragma once

#include "server/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

extern char** environ;

// The real program run as a child process on a work folder of its own, with a private message
// bus so that it never meets another instance.
namespace tesvani::test {

// Binds to port 0 so that the kernel picks an unused port, then reads the number back. The socket
// is closed again, so the port is not reserved: ask right before the start that uses it.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline pid_t spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& output) {
    // A map keeps one value for a name, so the caller's values replace inherited ones instead of
    // standing beside them.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Erased before the caller's values are laid over, so the child sees a display only if the
    // caller names one.
    all.erase("DISPLAY");
    all.erase("WAYLAND_DISPLAY");
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
    // The pointers are taken once all strings are in place: growing the vector afterwards would
    // move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND keeps the output of earlier starts, so a log searched after a restart covers the
    // whole life of the work folder.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

class Program {
public:
    //! A work folder and a bus; nothing runs yet.
    explicit Program(std::filesystem::path work) : work_(std::move(work)) {
        std::filesystem::create_directories(work_ / "home");
        // The daemon prints its address on the first line and its pid on the second. With --fork
        // it outlives this pipe, so the pid is kept for the destructor to end it.
        FILE* bus = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        char line[512] = {};
        if (bus && std::fgets(line, sizeof line, bus)) bus_address_ = std::string(line);
        while (!bus_address_.empty() && (bus_address_.back() == '\n')) bus_address_.pop_back();
        if (bus && std::fgets(line, sizeof line, bus)) bus_pid_ = std::atoi(line);
        if (bus) ::pclose(bus);
    }
    ~Program() {
        kill(SIGKILL);
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }

    //! Starts the program; true once it answers /_ping.
    bool start(std::map<std::string, std::string> env) {
        port_ = free_port();
        env["HOME"] = (work_ / "home").string();
        env["XDG_DATA_HOME"] = (work_ / "home" / "share").string();
        env["TESVANI_WORK_DIR"] = work_.string();
        env["TESVANI_SERVER_PORT"] = std::to_string(port_);
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        pid_ = spawn_program({std::string(TESVANI_TEST_BINARY_DIR) + "/tesvani"}, env, work_ / "program.log");
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // A child that ended before it answered is reaped here and its status kept, so that
            // wait_end can still return it.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ended_ = status;
                return false;
            }
            if (ping()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // On a timeout pid_ stays set, so a later kill or the destructor still ends the child.
        return false;
    }

    bool ping() const {
        try {
            return server::test::request(port_, "GET", "/_ping", {{"Host", "127.0.0.1:" + std::to_string(port_)}}).status == 200;
        } catch (...) {
            return false;
        }
    }

    //! Sends `signal` and waits for the process to end.
    void kill(int signal) {
        // Does nothing when no child is left. The wait status is dropped, so ended_ holds only
        // ends seen by start or wait_end.
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    //! The wait status once the program has ended by itself, none while it still runs after
    //! `limit`.
    std::optional<int> wait_end(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The child is asked before the clock is, so a limit of 0 still makes one check.
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ended_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) return std::nullopt;
        return ended_;
    }

    //! What the program wrote to standard output and error so far.
    std::string output() const {
        std::ifstream in(work_ / "program.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& work() const { return work_; }

private:
    std::filesystem::path work_;
    std::string bus_address_;
    pid_t bus_pid_ = -1;
    pid_t pid_ = -1;
    std::optional<int> ended_;
    std::uint16_t port_ = 0;
};

}  // namespace tesvani::test
