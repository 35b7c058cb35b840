#pragma once

#include "utils/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Running external programs without a console.
namespace tesvani::utils::cmd {

//! Runs `program` (looked up on PATH when it has no "/") with `arguments` passed one by one,
//! never through a shell, in `working_folder` or the current directory; standard input, output
//! and error go to the null device. Blocks until it ends and returns its exit status (128 plus
//! the signal number when a signal ended it); fails only when it cannot be started. With a
//! `time_limit`, a program still running when it passes is killed and reaped, and the call fails
//! with "<program name> timed out after N s".
Result<int> execute_command_hidden(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& working_folder,
                                   std::optional<std::chrono::seconds> time_limit = std::nullopt);

//! Starts `program` as `execute_command_hidden` does and returns at once with its process id;
//! fails when it cannot be started. The caller must reap it with `wait_command`.
Result<pid_t> start_command_hidden(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& working_folder);

//! Blocks until the started process `pid` ends and returns its exit status (128 plus the
//! signal number when a signal ended it).
Result<int> wait_command(pid_t pid, const std::string& program);

}  // namespace tesvani::utils::cmd
