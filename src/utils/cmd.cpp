#include "utils/cmd.h"

#include <fmt/core.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tesvani::utils::cmd {
namespace {

Error system_error(int code, std::string step) {
    return Error(std::error_code(code, std::generic_category()).message()).context(std::move(step));
}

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

}  // namespace

Result<int> execute_command_hidden(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& working_folder) {
    const auto step = fmt::format("start {}", program);
    FileActions actions;
    for (int fd : {0, 1, 2}) {
        const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0)) {
            return system_error(rc, step);
        }
    }
    if (working_folder) {
        if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_folder->c_str())) {
            return system_error(rc, step);
        }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ)) {
        return system_error(rc, step);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return system_error(errno, fmt::format("wait for {}", program));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

}  // namespace tesvani::utils::cmd
