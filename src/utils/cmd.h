#pragma once

#include "utils/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Running external programs without a console.
namespace tesvani::utils::cmd {

//! Runs `program` (looked up on PATH when it has no "/") with `arguments` passed one by one,
//! never through a shell, in `working_folder` or the current directory; standard input, output
//! and error go to the null device. Blocks until it ends and returns its exit status (128 plus
//! the signal number when a signal ended it); fails only when it cannot be started.
Result<int> execute_command_hidden(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::optional<std::filesystem::path>& working_folder);

}  // namespace tesvani::utils::cmd
