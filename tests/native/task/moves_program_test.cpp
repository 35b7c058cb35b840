// File moves as the running program does them, ended from outside half-way.
#include "database/connection.h"
#include "database/database.h"
#include "image_task/program.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tesvani::native::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder on another file system than the work folder (memory), so that each move is a copy,
// its flush and the source's removal.
class OtherDrive {
public:
    OtherDrive() : path_(fs::path("/dev/shm") / fmt::format("tesvani-moves-{}-{}", ::getpid(), next_++)) {
        fs::create_directories(path_);
    }
    ~OtherDrive() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int next_ = 0;
    fs::path path_;
};

void write_file(const fs::path& path, std::size_t bytes, char fill) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, fill);
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
}

std::string moves(const fs::path& from, const fs::path& to, const std::vector<std::string>& names) {
    nlohmann::json tasks = nlohmann::json::array();
    for (const auto& name : names) {
        tasks.push_back({{"type", "rename"}, {"from", (from / name).string()}, {"to", (to / name).string()},
                         {"overwrite", nullptr}});
    }
    return tasks.dump();
}

// Posts the batch on a thread of its own: the program may end before it answers.
std::jthread post(std::uint16_t port, std::string body) {
    return std::jthread([port, body = std::move(body)] {
        try {
            (void)server::test::request(port, "POST", "/api/utils/edit/exec",
                                        {{"Host", "127.0.0.1:" + std::to_string(port)},
                                         {"Content-Type", "application/json"}},
                                        body);
        } catch (...) {
            // The connection closed with the program.
        }
    });
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Waits until `condition` holds, for at most `limit`.
template <typename F>
bool until(F condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A library database holding a row for each of `photos`, closed again for the program.
void library_of(const fs::path& db, const std::vector<fs::path>& photos) {
    auto pool = database::open_library("sqlite://" + db.string());
    ASSERT_TRUE(pool) << pool.error().describe();
    for (const auto& photo : photos) {
        ASSERT_TRUE(pool->execute("INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) VALUES "
                                  "(?, ?, ?, 1, 'image/jpeg', ?, '2024-01-01T00:00:00+00:00')",
                                  {photo.filename().string(), photo.string(), photo.parent_path().string(),
                                   photo.filename().string()}));
    }
    ASSERT_TRUE(pool->close());
}

std::set<std::string> rows_of(const fs::path& db) {
    std::set<std::string> paths;
    auto pool = database::Connection::open(database::read_only_options("sqlite://" + db.string() + "?mode=ro"));
    if (!pool) return {"<no database>"};
    if (auto rows = pool->query("SELECT path FROM images")) {
        for (const auto& row : *rows) paths.insert(*row.at(0).text());
    }
    (void)pool->close();
    return paths;
}

// Every file under the folders, hidden ones included, by full path.
std::set<std::string> files_in(const std::vector<fs::path>& folders) {
    std::set<std::string> out;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
            if (entry.is_regular_file()) out.insert(entry.path().string());
        }
    }
    return out;
}

std::string task_json(std::string_view type, const fs::path& from, const fs::path& to) {
    return nlohmann::json{{"type", type}, {"from", from.string()}, {"to", to.string()}, {"overwrite", nullptr}}.dump();
}

// Closed while a batch of moves runs: the batch ends whole before the program does.
TEST(MovesProgram, ABatchOfMovesEndsWholeWhenTheProgramIsClosedDuringIt) {
    test::TempDir work;
    OtherDrive drive;
    // From memory to the disk: each copy is flushed to the disk before its source goes.
    const auto photos = drive.path() / "photos";
    const auto moved = work.path() / "moved";
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) {
        names.push_back(fmt::format("IMG_{:03}.jpg", i));
        write_file(photos / names.back(), 64 << 10, static_cast<char>('a' + i % 26));
    }
    fs::create_directories(moved);
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({}));
    auto request = post(program.port(), moves(photos, moved, names));
    ASSERT_TRUE(until([&] { return !entries(moved).empty(); })) << program.output();
    program.kill(SIGTERM);
    request.join();
    EXPECT_EQ(entries(moved).size(), names.size()) << program.output();
    EXPECT_EQ(entries(moved), names);
    EXPECT_TRUE(entries(photos).empty());
}

// Killed while a file is copied to another drive: the next start puts it back and removes the
// hidden copy it left.
TEST(MovesProgram, AMoveKilledHalfWayIsPutBackAtTheNextStart) {
    test::TempDir work;
    OtherDrive drive;
    const auto photos = work.path() / "photos";
    write_file(photos / "big.jpg", 300 << 20, 'x');
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({}));
    auto request = post(program.port(), moves(photos, drive.path(), {"big.jpg"}));
    ASSERT_TRUE(until([&] {
        const auto found = entries(drive.path());
        return !found.empty() && found.front().starts_with(".");
    })) << program.output();
    program.kill(SIGKILL);
    request.join();
    ASSERT_TRUE(program.start({}));
    EXPECT_TRUE(until([&] { return entries(drive.path()).empty(); }, 30s))
        << entries(drive.path()).front() << "\n" << program.output();
    EXPECT_EQ(entries(photos), std::vector<std::string>{"big.jpg"});
    EXPECT_EQ(fs::file_size(photos / "big.jpg"), std::uintmax_t{300} << 20);
    program.kill(SIGTERM);
}

// Killed right after a task's rows were committed, before its note says so: at the next start
// the rows and the files agree, whatever the kind of task.
TEST(MovesProgram, AKillRightAfterTheRowsCommitLeavesRowsAndFilesAgreeing) {
    for (const std::string type : {"rename", "copy", "remove"}) {
        SCOPED_TRACE(type);
        test::TempDir work;
        const auto photos = work.path() / "photos";
        const auto moved = work.path() / "moved";
        write_file(photos / "IMG_1.jpg", 1 << 16, 'a');
        fs::create_directories(moved);
        const auto db = work.path() / "library.db";
        library_of(db, {photos / "IMG_1.jpg"});
        const std::map<std::string, std::string> env = {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                                                        {"TESVANI_DISABLE_WATCH", "1"}};
        test::Program program(work.path() / "run");
        auto killed = env;
        killed["TESVANI_TEST_KILL_AT"] = "committed:1";
        ASSERT_TRUE(program.start(killed));
        {
            auto request = post(program.port(), "[" + task_json(type, photos / "IMG_1.jpg", moved / "IMG_1.jpg") + "]");
            const auto ended = program.wait_end(60s);
            ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << program.output();
        }
        ASSERT_TRUE(program.start(env)) << program.output();
        program.kill(SIGTERM);
        EXPECT_EQ(rows_of(db), files_in({photos, moved})) << program.output();
        EXPECT_TRUE(entries(work.path() / "run" / "data" / "file-edits").empty());
    }
}

}  // namespace
}  // namespace tesvani::native::task
