/*
 * Gives the hardware queries their access to the machine: files below a root, environment lookups,
 * child programs and the usable CPU count. SystemAccess::local wires these up, with its run
 * callback building the child's environment and handing over to run_program. run_program captures
 * standard output under a time limit, and output_lines splits such text for parsers. Failures to
 * read or run come back as an empty optional.
 */
#include "hardware_query/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tesvani::hardware_query {
namespace {

// Starts from the CPUs the scheduler allows this process, falls back to the hardware count, then
// lets a cgroup quota lower the figure. The result is at least 1.
unsigned local_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned count = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) count = unsigned(CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    // A cgroup CPU quota ("quota period") limits the process further.
    std::ifstream in("/sys/fs/cgroup/cpu.max");
    std::string quota;
    long long period = 0;
    // The word "max" means no quota and is ruled out before stoll, which would throw on it.
    if (in >> quota >> period && quota != "max" && period > 0) {
        // Rounds up so that a partial CPU counts as one: "150000 100000" gives 249999 / 100000 =
        // 2.
        const long long limit = (std::stoll(quota) + period - 1) / period;
        if (limit > 0 && limit < count) count = unsigned(limit);
    }
    return count;
}

}  // namespace

SystemAccess SystemAccess::local(EnvLookup env,
                                 std::function<std::map<std::string, std::string>()> environment,
                                 std::chrono::milliseconds program_time_limit) {
    SystemAccess access;
    access.env = std::move(env);
    access.run = [environment = std::move(environment), program_time_limit](
                     const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> entries;
        // The environment is fetched anew for each run, so a child gets the values current at that
        // moment.
        for (const auto& [name, value] : environment()) entries.push_back(name + "=" + value);
        return run_program(program, args, entries, program_time_limit);
    };
    access.available_parallelism = local_parallelism;
    return access;
}

// Leading slashes must go, because joining an absolute path would discard root. With root
// "/tmp/x", "/proc/version" becomes "/tmp/x/proc/version".
std::filesystem::path SystemAccess::path(std::string_view absolute) const {
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    return root / std::filesystem::path(absolute);
}

std::optional<std::string> SystemAccess::read(std::string_view absolute) const {
    std::ifstream in(path(absolute), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The result is empty if the program cannot be started or runs out of time. A non-zero exit still
// returns the output along with its code.
std::optional<ProgramOutput> run_program(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         std::chrono::milliseconds time_limit) {
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copy that dup2 makes as
    // descriptor 1 does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // With the child started, the parent also gives up its write end. While that stayed open, read
    // would never report end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool timed_out = false;
    // One deadline covers all the reading, so steady output does not extend the limit. The steady
    // clock ignores changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Must be checked before poll, which takes a negative timeout as waiting forever.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(out[0]);
    // The kill comes before waitpid so that the wait ends soon and the child is still reaped.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::nullopt;
    // A child ended by a signal has no exit code and is reported as -1.
    return ProgramOutput{WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(text)};
}

// Accepts both line endings and keeps empty lines: "a\r\n\nb\n" gives "a", "" and "b", with no
// extra entry after the last newline.
std::vector<std::string> output_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tesvani::hardware_query
