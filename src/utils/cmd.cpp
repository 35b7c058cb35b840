/*
 * Starts child processes with posix_spawn and collects their exit status. The blocking call chains
 * the pieces: start, optionally wait against a deadline, then reap. Waiting for the end and
 * reaping are separate steps, so the process id stays reserved until waitpid has run. A caller who
 * uses the start function alone takes over the duty to reap.
 */
#include "utils/cmd.h"
#include "utils/env.h"

#include <fmt/core.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tesvani::utils::cmd {
namespace {

Error system_error(int code, std::string step) {
    return Error(std::error_code(code, std::generic_category()).message()).context(std::move(step));
}

// Ties the spawn action list to a scope, so every early return releases it. Copying is disabled
// because two owners would destroy the same list.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Waits up to `limit` for the child to end, through a process descriptor so no signal or
// polling loop is needed. True when it ended (not yet reaped), false when the time ran out.
Result<bool> wait_until(pid_t pid, std::chrono::seconds limit, const std::string& program) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return system_error(errno, fmt::format("watch {}", program));
    // A fixed deadline on the steady clock keeps interrupted waits from extending the limit, and
    // changes to the system time do not affect it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Result<bool> ended = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left counts as expired, so a limit of zero ends here
        // without polling.
        if (left.count() <= 0) break;
        pollfd fd{pidfd, POLLIN, 0};
        // The cap of 2^30 ms, about 12 days, keeps the value within int; for longer limits the
        // loop simply polls again.
        const int rc = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
        if (rc > 0) {
            ended = true;
            break;
        }
        if (rc < 0 && errno != EINTR) {
            ended = system_error(errno, fmt::format("wait for {}", program));
            break;
        }
    }
    ::close(pidfd);
    return ended;
}

}  // namespace

Result<pid_t> start_command_hidden(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& working_folder) {
    const auto step = fmt::format("start {}", program);
    FileActions actions;
    for (int fd : {0, 1, 2}) {
        const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        // The posix_spawn family returns the error number instead of setting errno, hence rc is
        // what gets reported.
        if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0)) {
            return system_error(rc, step);
        }
    }
    if (working_folder) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_folder->c_str())) {
            return system_error(rc, step);
        }
    }
    // Both pointer arrays borrow their text from the strings, which must stay alive and unmodified
    // until the spawn call returns. The closing null marks the end of each list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The child sees the variables as this process does, including those set after `env::seal`.
    auto variables = env::lines();
    std::vector<char*> envp;
    for (auto& line : variables) envp.push_back(line.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data())) {
        return system_error(rc, step);
    }
    return pid;
}

Result<int> wait_command(pid_t pid, const std::string& program) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handled by this process can interrupt the wait, which says nothing about the
        // child, so it is retried.
        if (errno != EINTR) return system_error(errno, fmt::format("wait for {}", program));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

Result<int> execute_command_hidden(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& working_folder,
                                   std::optional<std::chrono::seconds> time_limit) {
    auto started = start_command_hidden(program, arguments, working_folder);
    if (!started) return std::move(started).error();
    const pid_t pid = *started;
    if (time_limit) {
        auto ended = wait_until(pid, *time_limit, program);
        // A failed wait is handled like a timeout: the child is killed and reaped before the error
        // is returned, so neither path leaves a running process or a zombie behind.
        if (!ended || !*ended) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            if (!ended) return std::move(ended).error();
            return Error(fmt::format("{} timed out after {} s",
                                     std::filesystem::path(program).filename().string(), time_limit->count()));
        }
    }
    return wait_command(pid, program);
}

}  // namespace tesvani::utils::cmd
