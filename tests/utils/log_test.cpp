/*
 * Log rotation, filtering, line layout and observer order are checked against real files in a
 * temporary folder per test. Rotation is first called directly with a fixed time, then reached
 * through install_file, which sets an oversized file aside at the start and, given a limit, again
 * while lines are written. The file outputs and the observer belong to the whole process, so a
 * test that sets the observer clears it again.
 */
#include "utils/log.h"
#include "utils/log_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tesvani;

namespace {

// The process id and the running test's name make the folder's name, so tests running side by side
// do not share files. It must be created inside a running test, because current_test_info() is
// null outside one.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("tesvani_log_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover folder from an earlier process with the same id would add files to the counts
        // below.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

void write_bytes(const fs::path& file, std::uintmax_t size) {
    std::ofstream out(file, std::ios::binary);
    out << std::string(size, 'x');
}

// std::tm counts years from 1900 and months from 0, so 2025-01-31 is stored as 125, 0 and 31.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

TEST(UtilsLog, RotatesOnlyFilesAboveTheLimit) {
    TempDir dir;
    auto now = local_time(2025, 1, 31, 9, 5, 7);
    // Exactly the limit is still allowed; one byte more, as written further down, is what moves
    // the file.
    write_bytes(dir.path / "tesvani.log", utils::log::MAX_FILE_BYTES);
    auto kept = utils::log::rotate(dir.path.string(), now);
    // The result has two layers: the outer one tells whether rotation succeeded, the inner one
    // holds the new name and is empty when nothing was moved.
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->has_value());
    EXPECT_TRUE(fs::exists(dir.path / "tesvani.log"));

    write_bytes(dir.path / "tesvani.log", utils::log::MAX_FILE_BYTES + 1);
    auto moved = utils::log::rotate(dir.path.string(), now);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ(**moved, "tesvani_2025-01-31_09-05-07.log");
    EXPECT_FALSE(fs::exists(dir.path / "tesvani.log"));
    EXPECT_EQ(fs::file_size(dir.path / "tesvani_2025-01-31_09-05-07.log"), utils::log::MAX_FILE_BYTES + 1);

    // A second set-aside in the same second keeps the older file under ".bak".
    write_bytes(dir.path / "tesvani.log", utils::log::MAX_FILE_BYTES + 2);
    auto again = utils::log::rotate(dir.path.string(), now);
    ASSERT_TRUE(again);
    EXPECT_EQ(fs::file_size(dir.path / "tesvani_2025-01-31_09-05-07.log"), utils::log::MAX_FILE_BYTES + 2);
    EXPECT_EQ(fs::file_size(dir.path / "tesvani_2025-01-31_09-05-07.log.bak"), utils::log::MAX_FILE_BYTES + 1);
}

TEST(UtilsLog, LevelFilterByTarget) {
    struct Case {
        const char* name;
        utils::log::Level level;
        const char* target;
        bool expected;
    };
    // The program's own targets are "tesvani_lib" itself and paths below it, so "tesvani_library"
    // counts as foreign although it begins with the same letters. The last row finds its name in
    // the middle of the path, and the last two rows are dropped even at Warn and Error.
    const Case cases[] = {
        {"own info passes", utils::log::Level::Info, "tesvani_lib::entry::app", true},
        {"own debug dropped", utils::log::Level::Debug, "tesvani_lib::entry::app", false},
        {"root target debug dropped", utils::log::Level::Debug, "tesvani_lib", false},
        {"lookalike prefix is foreign", utils::log::Level::Debug, "tesvani_library", true},
        {"foreign debug passes", utils::log::Level::Debug, "webkit", true},
        {"sql driver dropped", utils::log::Level::Error, "sqlitecpp::statement", false},
        {"inference binding dropped", utils::log::Level::Warn, "x::onnxruntime::session", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::log::enabled(c.level, c.target), c.expected);
    }
}

TEST(UtilsLog, FileLinesHaveDateTimeLevelAndTarget) {
    TempDir dir;
    // An oversized file must be moved away by install_file before the first line; otherwise the
    // old bytes would stand in front of the line matched below.
    write_bytes(dir.path / "tesvani.log", utils::log::MAX_FILE_BYTES + 1);
    ASSERT_TRUE(utils::log::install_file(dir.path.string()));
    utils::log::debug("tesvani_lib::entry::app", "hidden {}", 1);
    utils::log::info("tesvani_lib::entry::app", "shown {}", 2);

    std::ifstream in(dir.path / "tesvani.log");
    std::stringstream text;
    text << in.rdbuf();
    // The pattern must match the whole file, so the one check covers the layout, the missing debug
    // line and the fresh start.
    std::regex line(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[tesvani_lib::entry::app\] shown 2\n$)");
    EXPECT_TRUE(std::regex_match(text.str(), line)) << text.str();

    int set_aside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        // The set-aside name carries the real time, which the test cannot know, so a pattern is
        // counted; a match adds 1.
        set_aside += std::regex_match(entry.path().filename().string(),
                                      std::regex(R"(tesvani_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"));
    }
    EXPECT_EQ(set_aside, 1);
}

// A crash report's breadcrumbs hold every line the log shows: a record reaches the observer
// before the file has it, so a crash at once after a line was seen still reports that line.
TEST(UtilsLog, ARecordReachesTheObserverBeforeTheFile) {
    TempDir dir;
    ASSERT_TRUE(utils::log::install_file(dir.path.string()));
    // The observer captures nothing, so it reaches the test's state through statics.
    static fs::path file;
    static bool in_file_first;
    file = dir.path / "tesvani.log";
    // Starting from true makes the test fail if the observer is not called with the message.
    in_file_first = true;
    utils::log::set_observer([](utils::log::Level, std::string_view, std::string_view message) {
        if (message != "seen 1") return;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        in_file_first = text.str().find("seen 1") != std::string::npos;
    });
    utils::log::info("tesvani_lib::entry::app", "seen {}", 1);
    utils::log::set_observer(nullptr);
    EXPECT_FALSE(in_file_first);
}

// While the program runs, a full file is set aside and a new one begun; of the set-aside files
// only the newest are kept.
TEST(UtilsLog, AFullFileIsSetAsideWhileRunningAndOnlyTheNewestAreKept) {
    TempDir dir;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // File 01 is the oldest and 08 is seven minutes younger, so names and modification times give
    // the same order.
    for (int i = 0; i < 8; ++i) {
        const auto file = dir.path / ("tesvani_2020-01-0" + std::to_string(i + 1) + "_00-00-00.log");
        write_bytes(file, 10);
        fs::last_write_time(file, old + std::chrono::minutes(i));
    }
    write_bytes(dir.path / "notes.log", 10);
    constexpr std::uintmax_t limit = 4096;
    ASSERT_TRUE(utils::log::install_file(dir.path.string(), limit));
    const std::string line(200, 'y');
    // Forty lines of more than 200 bytes pass 8000 bytes, about twice the limit, so the file must
    // be set aside during the loop.
    for (int i = 0; i < 40; ++i) utils::log::info("tesvani_lib::entry::app", "{} {}", i, line);
    utils::log::remove_file_outputs();

    EXPECT_LE(fs::file_size(dir.path / "tesvani.log"), limit);
    std::vector<std::string> set_aside;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        const auto name = entry.path().filename().string();
        // The underscore leaves out the current "tesvani.log", and "notes.log" does not match
        // either.
        if (name.starts_with("tesvani_")) set_aside.push_back(name);
    }
    EXPECT_EQ(set_aside.size(), utils::log::KEPT_FILES);
    // The files of this run are the newest; the oldest of the earlier ones went first.
    EXPECT_FALSE(fs::exists(dir.path / "tesvani_2020-01-01_00-00-00.log"));
    EXPECT_TRUE(fs::exists(dir.path / "tesvani_2020-01-08_00-00-00.log"));
    EXPECT_TRUE(fs::exists(dir.path / "notes.log"));
    // Nothing was lost but what the bound removed: the last lines are in the current file.
    std::ifstream in(dir.path / "tesvani.log");
    std::stringstream text;
    text << in.rdbuf();
    // The bracket closes the target field, so this finds the message of the loop's last step, i =
    // 39.
    EXPECT_NE(text.str().find("] 39 y"), std::string::npos) << text.str();
}
