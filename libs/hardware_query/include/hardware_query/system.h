#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the survey reaches the machine. Tests hand in a fixture tree as the root, their own
// environment and a fake program runner.
namespace tesvani::hardware_query {

//! What a child process printed on its standard output, and how it ended.
struct ProgramOutput {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string output;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
using ProgramRunner =
    std::function<std::optional<ProgramOutput>(const std::string& program,
                                               const std::vector<std::string>& args)>;

struct SystemAccess {
    //! The folder standing for "/": /proc, /sys and /.dockerenv are read beneath it.
    std::filesystem::path root = "/";
    //! Reads an environment variable.
    EnvLookup env;
    //! Runs a program found on the search path; nothing when it cannot be started or ran too long.
    ProgramRunner run;
    //! The number of processors the process may use.
    std::function<unsigned()> available_parallelism;
    //! The NVIDIA management library to load; empty skips it.
    std::string nvml_library = "libnvidia-ml.so";

    //! The machine itself: root "/", programs run with `environment` and a time limit each.
    static SystemAccess local(EnvLookup env,
                              std::function<std::map<std::string, std::string>()> environment,
                              std::chrono::milliseconds program_time_limit = std::chrono::seconds(3));

    //! `absolute` (such as "/proc/cpuinfo") beneath the root.
    std::filesystem::path path(std::string_view absolute) const;
    //! A whole file as text, nothing when it cannot be read.
    std::optional<std::string> read(std::string_view absolute) const;
};

//! Runs a program with arguments and environment ("K=V" entries), capturing standard output.
//! Killed and reported as nothing when it runs longer than the limit or cannot be started.
std::optional<ProgramOutput> run_program(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment,
                                         std::chrono::milliseconds time_limit);

//! The output's lines, a carriage return before each line feed removed.
std::vector<std::string> output_lines(const std::string& output);

}  // namespace tesvani::hardware_query
