#pragma once

#include "utils/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace tesvani::utils::cmd
