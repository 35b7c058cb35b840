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

std::map<std::string, std::string> env_of(const fs::path& db) {
    return {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TESVANI_DISABLE_WATCH", "1"}};
}

// Posts `batch` to the program started to kill itself at `step` (see TESVANI_TEST_KILL_AT), and
// waits until it has.
void run_until_killed(test::Program& program, std::map<std::string, std::string> env, const std::string& step,
                      const std::string& batch) {
    env["TESVANI_TEST_KILL_AT"] = step;
    ASSERT_TRUE(program.start(env));
    auto request = post(program.port(), batch);
    const auto ended = program.wait_end(60s);
    ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << program.output();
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
        test::Program program(work.path() / "run");
        const auto env = env_of(db);
        ASSERT_NO_FATAL_FAILURE(
            run_until_killed(program, env, "committed:1",
                             "[" + task_json(type, photos / "IMG_1.jpg", moved / "IMG_1.jpg") + "]"));
        ASSERT_TRUE(program.start(env)) << program.output();
        program.kill(SIGTERM);
        EXPECT_EQ(rows_of(db), files_in({photos, moved})) << program.output();
        EXPECT_TRUE(entries(work.path() / "run" / "data" / "file-edits").empty());
    }
}

// Whether `file` holds what `write_file` wrote with these arguments.
bool holds(const fs::path& file, std::size_t bytes, char fill) {
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content == std::string(bytes, fill);
}

// Killed after four tasks of a batch and in the window of the fifth: the next start puts the
// batch back whole, the latest first (a move to another drive, a replaced file and a copy
// included), and removes our hidden files. A removal stays done; a photo whose old place is
// taken by then stays moved, with its rows.
TEST(MovesProgram, ABatchKilledHalfWayIsPutBackWholeAtTheNextStart) {
    test::TempDir work;
    OtherDrive drive;
    const auto photos = work.path() / "photos";
    const auto moved = work.path() / "moved";
    for (const auto* name : {"R", "A", "C", "D", "E", "F"}) {
        write_file(photos / fmt::format("{}.jpg", name), 1 << 16, name[0]);
    }
    write_file(drive.path() / "B.jpg", 1 << 16, 'B');
    write_file(moved / "D.jpg", 1 << 16, 'd');  // replaced by the move of D
    const auto db = work.path() / "library.db";
    library_of(db, {photos / "R.jpg", photos / "A.jpg", drive.path() / "B.jpg", photos / "C.jpg", photos / "D.jpg",
                    photos / "E.jpg", photos / "F.jpg"});
    {
        auto pool = database::open_library("sqlite://" + db.string());
        ASSERT_TRUE(pool);
        ASSERT_TRUE(pool->execute("INSERT INTO virtual_directories (name, parent_id, auto, created_at) VALUES "
                                  "('trip', 0, 0, '2024-01-01T00:00:00+00:00')"));
        ASSERT_TRUE(pool->execute("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) VALUES "
                                  "(1, 'A.jpg', ?, 'A.jpg', '2024-01-01T00:00:00+00:00')",
                                  {(photos / "A.jpg").string()}));
        ASSERT_TRUE(pool->close());
    }
    nlohmann::json batch = nlohmann::json::array();
    batch.push_back(nlohmann::json::parse(task_json("remove", photos / "R.jpg", photos / "R.jpg")));
    batch.push_back(nlohmann::json::parse(task_json("rename", photos / "A.jpg", moved / "A.jpg")));
    batch.push_back(nlohmann::json::parse(task_json("rename", drive.path() / "B.jpg", moved / "B.jpg")));
    batch.push_back(nlohmann::json::parse(task_json("copy", photos / "C.jpg", moved / "C.jpg")));
    batch.push_back(nlohmann::json::parse(task_json("rename", photos / "D.jpg", moved / "D.jpg")));
    batch.back()["overwrite"] = true;
    batch.push_back(nlohmann::json::parse(task_json("rename", photos / "E.jpg", moved / "E.jpg")));
    batch.push_back(nlohmann::json::parse(task_json("rename", photos / "F.jpg", moved / "F.jpg")));

    test::Program program(work.path() / "run");
    const auto env = env_of(db);
    ASSERT_NO_FATAL_FAILURE(run_until_killed(program, env, "committed:6", batch.dump()));
    ASSERT_TRUE(fs::exists(moved / "E.jpg")) << program.output();
    write_file(photos / "A.jpg", 1 << 10, 'n');  // a newcomer takes A's old place
    ASSERT_TRUE(program.start(env)) << program.output();
    program.kill(SIGTERM);

    const std::set<std::string> rows = {(photos / "C.jpg").string(), (photos / "D.jpg").string(),
                                        (photos / "E.jpg").string(), (photos / "F.jpg").string(),
                                        (drive.path() / "B.jpg").string(), (moved / "A.jpg").string()};
    EXPECT_EQ(rows_of(db), rows);
    auto files = rows;
    files.insert((photos / "A.jpg").string());
    files.insert((moved / "D.jpg").string());
    EXPECT_EQ(files_in({photos, moved, drive.path()}), files) << program.output();
    for (const auto* name : {"C", "D", "E", "F"}) EXPECT_TRUE(holds(photos / fmt::format("{}.jpg", name), 1 << 16, name[0])) << name;
    EXPECT_TRUE(holds(drive.path() / "B.jpg", 1 << 16, 'B'));
    EXPECT_TRUE(holds(moved / "A.jpg", 1 << 16, 'A'));
    EXPECT_TRUE(holds(moved / "D.jpg", 1 << 16, 'd'));
    EXPECT_TRUE(holds(photos / "A.jpg", 1 << 10, 'n'));
    // The photo that stays moved keeps its album, and the log says where it is.
    auto pool = database::Connection::open(database::read_only_options("sqlite://" + db.string() + "?mode=ro"));
    ASSERT_TRUE(pool);
    auto member = pool->query_value("SELECT path FROM virtual_files");
    ASSERT_TRUE(member && *member && (*member)->text());
    EXPECT_EQ(*(*member)->text(), (moved / "A.jpg").string());
    (void)pool->close();
    EXPECT_NE(program.output().find((moved / "A.jpg").string() + " cannot be put back"), std::string::npos)
        << program.output();
    EXPECT_TRUE(entries(work.path() / "run" / "data" / "file-edits").empty());
}

// The start that puts a batch back is itself killed after a file went back, before its rows
// followed: the start after it settles that task again, and the batch is back whole.
TEST(MovesProgram, AStartKilledWhilePuttingABatchBackFinishesAtTheNextOne) {
    test::TempDir work;
    const auto photos = work.path() / "photos";
    const auto moved = work.path() / "moved";
    std::vector<std::string> names = {"A.jpg", "B.jpg", "C.jpg"};
    for (const auto& name : names) write_file(photos / name, 1 << 16, name[0]);
    fs::create_directories(moved);
    const auto db = work.path() / "library.db";
    library_of(db, {photos / "A.jpg", photos / "B.jpg", photos / "C.jpg"});
    test::Program program(work.path() / "run");
    const auto env = env_of(db);
    ASSERT_NO_FATAL_FAILURE(run_until_killed(program, env, "committed:2", moves(photos, moved, names)));
    auto killed = env;
    killed["TESVANI_TEST_KILL_AT"] = "put back:1";
    EXPECT_FALSE(program.start(killed));
    ASSERT_TRUE(program.start(env)) << program.output();
    program.kill(SIGTERM);
    std::set<std::string> back;
    for (const auto& name : names) back.insert((photos / name).string());
    EXPECT_EQ(rows_of(db), back);
    EXPECT_EQ(files_in({photos, moved}), back) << program.output();
    EXPECT_TRUE(entries(work.path() / "run" / "data" / "file-edits").empty());
}

}  // namespace
}  // namespace tesvani::native::task
