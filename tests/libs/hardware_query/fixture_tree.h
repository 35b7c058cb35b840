/*
 * Gives tests a private folder and in-memory tables in place of the real system. A test fills the
 * folder and the public members, then passes the result of `access()` to the code under test. The
 * callbacks hold a pointer to the fixture, so it must outlive them, and later changes to its
 * members are seen.
 */
#pragma once

#include <hardware_query/system.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

// A temporary folder standing for "/", with a fake environment and program runner.
namespace tesvani::hardware_query::test {

class FixtureTree {
public:
    FixtureTree() {
        // The counter separates fixtures within one process and the process id separates test
        // processes running at once, so no two share a folder.
        static int counter = 0;
        root_ = std::filesystem::path(testing::TempDir()) /
                ("hwq_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(root_);
    }
    ~FixtureTree() { std::filesystem::remove_all(root_); }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    //! Writes `content` at `absolute` beneath the root.
    void write(const std::string& absolute, const std::string& content) {
        // Without dropping the leading slash, `/` would treat the right side as absolute and
        // discard `root_`.
        const auto path = root_ / absolute.substr(1);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    void mkdir(const std::string& absolute) { std::filesystem::create_directories(root_ / absolute.substr(1)); }

    std::map<std::string, std::string> env;
    //! Program name -> what it prints; absent programs cannot be started.
    std::map<std::string, ProgramOutput> programs;
    //! Every program run, "name arg..." in order.
    std::vector<std::string> runs;
    unsigned parallelism = 4;

    SystemAccess access() {
        SystemAccess system;
        system.root = root_;
        system.env = [this](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        system.run = [this](const std::string& program, const std::vector<std::string>& args)
            -> std::optional<ProgramOutput> {
            std::string line = program;
            for (const auto& a : args) line += " " + a;
            // Recorded before the lookup, so attempts to start absent programs are listed too.
            runs.push_back(line);
            auto it = programs.find(program);
            if (it == programs.end()) return std::nullopt;
            return it->second;
        };
        system.available_parallelism = [this] { return parallelism; };
        system.nvml_library = "";
        return system;
    }

private:
    std::filesystem::path root_;
};

}  // namespace tesvani::hardware_query::test
