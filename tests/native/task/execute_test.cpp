/*
 * Executes edit tasks on real files beside a fake library and checks that files and rows stay in
 * step. The file change and the row changes of a task must both take hold or neither, so an error
 * in the rows or the commit has to put the file back. A batch carries on after a failed task,
 * returns the failed ones with the last error, and hands them to the store in chunks. The last
 * test runs two movers at once to check that the rows name the path each file really got.
 */
#include "native/task/execute.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <set>
#include <thread>

namespace tesvani::native::task {
namespace {
namespace stdfs = std::filesystem;
using fs::FileEditTask;
using fs::Type;
using test::read_file;
using test::write_file;

// The library rows as a path -> name map; a transaction works on a copy that commit keeps.
class FakeLibrary : public EditStore {
public:
    std::map<std::string, std::string> images;
    // One inner list for each `record_failed` call that succeeded, so its shape shows how the
    // failures were split.
    std::vector<std::vector<FileEditTask>> recorded;
    int begun = 0;
    // Raised directly on the library by a transaction, so it counts cleanings even if the commit
    // then fails.
    int cleans = 0;
    int record_calls = 0;
    // Zero-based index of the `record_failed` call that fails. The calls count up from 0, so -1
    // fails none.
    int failing_record_call = -1;
    bool commit_fails = false;

    utils::Result<std::unique_ptr<EditTransaction>> begin() override {
        ++begun;
        return std::unique_ptr<EditTransaction>(std::make_unique<Tx>(*this));
    }
    utils::Result<void> record_failed(std::span<const FileEditTask> chunk) override {
        // The counter advances on the failing call too, so the calls after it succeed again.
        if (record_calls++ == failing_record_call) return utils::Error("disk full");
        // The span is just a view, so the tasks are copied to outlive the call.
        recorded.emplace_back(chunk.begin(), chunk.end());
        return utils::ok();
    }

private:
    // Rolling back needs no code: a transaction destroyed without a commit takes its private copy
    // of the rows with it.
    class Tx : public EditTransaction {
    public:
        explicit Tx(FakeLibrary& library) : library_(library), rows_(library.images) {}
        utils::Result<void> rename_rows(const std::string& from, const std::string& to,
                                        const std::string& name) override {
            // A rename without a row for `from` succeeds and adds nothing, unlike a copy, which
            // needs its row to exist.
            if (rows_.erase(from)) rows_[to] = name;
            return utils::ok();
        }
        utils::Result<void> remove_rows(const std::string& from) override {
            rows_.erase(from);
            return utils::ok();
        }
        utils::Result<void> copy_rows(const std::string& from, const std::string& to,
                                      const std::string& name) override {
            if (!rows_.contains(from)) return utils::Error("image not found");
            rows_[to] = name;
            return utils::ok();
        }
        utils::Result<bool> holds_image(const std::string& path) override { return rows_.contains(path); }
        utils::Result<void> auto_clean() override {
            ++library_.cleans;
            return utils::ok();
        }
        utils::Result<void> commit() override {
            // Returns before the rows are assigned, so a failed commit leaves the library as it
            // was.
            if (library_.commit_fails) return utils::Error("database is locked");
            library_.images = rows_;
            return utils::ok();
        }

    private:
        // A reference, so the library must outlive its transactions.
        FakeLibrary& library_;
        std::map<std::string, std::string> rows_;
    };
};

TEST(NativeTaskExecute, EmptyBatchAndClosedDatabase) {
    FakeLibrary library;
    auto empty = execute_edit_tasks({}, &library);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->failed.empty());
    EXPECT_FALSE(empty->last_error);
    EXPECT_EQ(library.record_calls, 0);

    test::TempDir t;
    write_file(t / "a.jpg", "x");
    // Without a store the whole call is an error instead of a list of failed tasks, and it must
    // come before any file is touched.
    auto closed = execute_edit_tasks({{Type::Remove, (t / "a.jpg").string(), "", std::nullopt}}, nullptr);
    ASSERT_TRUE(closed.has_error());
    EXPECT_EQ(closed.error().message(), "sqlite connection error");
    EXPECT_TRUE(stdfs::exists(t / "a.jpg"));
}

TEST(NativeTaskExecute, RowsFollowTheFileAndFailuresAreRecorded) {
    test::TempDir t;
    const auto p = [&](const char* name) { return (t / name).string(); };
    write_file(t / "a.jpg", "a");
    write_file(t / "taken.jpg", "already here");
    write_file(t / "c.jpg", "c");
    write_file(t / "stray.jpg", "not in the library");
    write_file(t / "gone.jpg", "g");
    write_file(t / "keep.jpg", "k");
    stdfs::create_directories(t / "folder");
    FakeLibrary library;
    // stray.jpg is left out on purpose: its copy can then fail at the row step, after a valid
    // source file was found.
    library.images = {{p("a.jpg"), "a.jpg"}, {p("c.jpg"), "c.jpg"}, {p("gone.jpg"), "gone.jpg"},
                      {p("keep.jpg"), "keep.jpg"}};

    // One batch mixes successes, failures and skips, so each failure is followed by tasks that
    // must still run. The position of a task matters, since the checks below refer to tasks by
    // index.
    const std::vector<FileEditTask> tasks = {
        {Type::Rename, p("a.jpg"), p("taken.jpg"), false},          // lands on taken_1.jpg
        {Type::Copy, p("c.jpg"), p("c.jpg"), std::nullopt},          // same path: fails
        {Type::Copy, p("stray.jpg"), p("copy.jpg"), std::nullopt},   // no row: fails, no copy
        {Type::Rename, p("missing.jpg"), p("m.jpg"), std::nullopt},  // missing source: fails
        {Type::Remove, p("folder"), "", std::nullopt},               // a folder: skipped
        {Type::Remove, p("gone.jpg"), "", std::nullopt},
        {Type::Copy, p("c.jpg"), p("sub/c2.jpg"), std::nullopt},
        {Type::Rename, p("keep.jpg"), "/proc/tesvani/keep.jpg", std::nullopt},  // run fails
        {Type::None, p("c.jpg"), "", std::nullopt},
    };
    auto outcome = execute_edit_tasks(tasks, &library);
    ASSERT_TRUE(outcome);

    EXPECT_EQ(read_file(t / "taken_1.jpg"), "a");
    EXPECT_EQ(read_file(t / "taken.jpg"), "already here");
    // The copy whose row step failed must leave no file behind.
    EXPECT_FALSE(stdfs::exists(t / "copy.jpg"));
    EXPECT_TRUE(stdfs::exists(t / "folder"));
    EXPECT_FALSE(stdfs::exists(t / "gone.jpg"));
    EXPECT_EQ(read_file(t / "sub" / "c2.jpg"), "c");
    // No folder can be created under /proc, so this rename fails and its source has to stay.
    EXPECT_EQ(read_file(t / "keep.jpg"), "k");
    const std::map<std::string, std::string> rows = {{p("taken_1.jpg"), "taken_1.jpg"},
                                                     {p("c.jpg"), "c.jpg"},
                                                     {p("sub/c2.jpg"), "c2.jpg"},
                                                     {p("keep.jpg"), "keep.jpg"}};
    EXPECT_EQ(library.images, rows);  // the failed rename was rolled back

    // The failed tasks keep the order of the batch.
    const std::vector<FileEditTask> failed = {tasks[1], tasks[2], tasks[3], tasks[7]};
    EXPECT_EQ(outcome->failed, failed);
    ASSERT_TRUE(outcome->last_error);
    // The error kept is the one of the last failing task, `tasks[7]`, not of the first.
    EXPECT_NE(outcome->last_error->describe().find("/proc/tesvani"), std::string::npos);
    ASSERT_EQ(library.recorded.size(), 1u);
    EXPECT_EQ(library.recorded[0], failed);
    // Of the nine tasks four failed and the folder was skipped, which leaves indexes 0, 5, 6 and
    // 8.
    EXPECT_EQ(library.cleans, 4);  // every task whose file step and rows succeeded, none included
}

TEST(NativeTaskExecute, ErrorTexts) {
    test::TempDir t;
    write_file(t / "a.jpg", "a");
    // The library starts with no rows, so the copy to b.jpg gets past the path check and fails in
    // `copy_rows`.
    FakeLibrary library;
    const std::pair<FileEditTask, const char*> cases[] = {
        {{Type::Copy, (t / "a.jpg").string(), (t / "a.jpg").string(), std::nullopt}, "source and destination are the same"},
        {{Type::Copy, (t / "a.jpg").string(), (t / "b.jpg").string(), std::nullopt}, "image not found"},
    };
    for (const auto& [task, message] : cases) {
        SCOPED_TRACE(message);
        auto r = execute_edit_task(task, library);
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error().message(), message);
    }
    // Renaming onto itself is a success without a transaction.
    EXPECT_TRUE(execute_edit_task({Type::Rename, (t / "a.jpg").string(), (t / "a.jpg").string(), std::nullopt}, library));
    // Three tasks ran but one transaction was opened, by the copy to b.jpg. The copy onto itself
    // was refused before that point.
    EXPECT_EQ(library.begun, 1);
}

TEST(NativeTaskExecute, OverwriteReplacesTheTarget) {
    test::TempDir t;
    write_file(t / "a.jpg", "new");
    write_file(t / "b.jpg", "old");
    FakeLibrary library;
    // Just the source has a row; afterwards that row must carry the new path and the new name.
    library.images = {{(t / "a.jpg").string(), "a.jpg"}};
    ASSERT_TRUE(execute_edit_task({Type::Rename, (t / "a.jpg").string(), (t / "b.jpg").string(), true}, library));
    EXPECT_EQ(read_file(t / "b.jpg"), "new");
    EXPECT_EQ(library.images, (std::map<std::string, std::string>{{(t / "b.jpg").string(), "b.jpg"}}));
}

TEST(NativeTaskExecute, RecordsInChunksAndSkipsAFailedChunk) {
    std::vector<FileEditTask> tasks;
    for (int i = 0; i < 250; ++i) {
        // The sources do not exist, so each of the 250 tasks fails.
        tasks.push_back({Type::Rename, "/nonexistent-tesvani/" + std::to_string(i), "/x", std::nullopt});
    }
    FakeLibrary library;
    // Makes the second call fail, which is the chunk with tasks 100 to 199.
    library.failing_record_call = 1;
    auto outcome = execute_edit_tasks(tasks, &library);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->failed.size(), 250u);
    // 250 failures make chunks of 100, 100 and 50. The third is still sent after the second was
    // refused.
    EXPECT_EQ(library.record_calls, 3);
    ASSERT_EQ(library.recorded.size(), 2u);
    EXPECT_EQ(library.recorded[0].size(), 100u);
    EXPECT_EQ(library.recorded[1].size(), 50u);
    // The second chunk that was kept starts at 200, because the refused one is neither retried nor
    // merged into the next. The outcome above still lists all 250.
    EXPECT_EQ(library.recorded[1].front().from, "/nonexistent-tesvani/200");
    EXPECT_NE(outcome->last_error->message().find("/nonexistent-tesvani/249"), std::string::npos);
}


TEST(NativeTaskExecute, FailedCommitPutsTheFileBack) {
    test::TempDir t;
    for (auto type : {Type::Rename, Type::Copy, Type::Remove}) {
        for (bool overwrite : {false, true}) {
            SCOPED_TRACE(std::string(fs::type_name(type)) + (overwrite ? " overwrite" : ""));
            // Each combination starts from the same two files, whatever the one before left
            // behind.
            stdfs::remove_all(t / "w");
            write_file(t / "w" / "a.jpg", "photo");
            // The target name is taken, so a rename or copy has to pick another name or replace
            // this file, depending on `overwrite`. Putting things back must work for both.
            write_file(t / "w" / "out" / "a.jpg", "other photo");
            FakeLibrary library;
            library.images = {{(t / "w" / "a.jpg").string(), "a.jpg"}};
            const auto rows = library.images;
            // The commit is the last thing to go wrong: the file step and the row changes have
            // already succeeded.
            library.commit_fails = true;
            auto r = execute_edit_task({type, (t / "w" / "a.jpg").string(), (t / "w" / "out" / "a.jpg").string(), overwrite},
                                       library);
            ASSERT_TRUE(r.has_error());
            EXPECT_EQ(r.error().message(), "database is locked");
            EXPECT_EQ(library.images, rows);
            EXPECT_EQ(read_file(t / "w" / "a.jpg"), "photo");
            EXPECT_EQ(read_file(t / "w" / "out" / "a.jpg"), "other photo");
            // Counting entries rather than checking known names also finds hidden or renamed
            // leftovers.
            EXPECT_EQ(std::distance(stdfs::directory_iterator(t / "w" / "out"), stdfs::directory_iterator()), 1);
            // The two entries are a.jpg and the folder out.
            EXPECT_EQ(std::distance(stdfs::directory_iterator(t / "w"), stdfs::directory_iterator()), 2);
        }
    }
}

TEST(NativeTaskExecute, RacingTasksRecordTheNameEachFileReallyTook) {
    test::TempDir t;
    constexpr int rounds = 300;
    // Three parties: the two movers and the main thread, which prepares and checks each round.
    std::barrier start(3);
    std::barrier done(3);
    // Each mover has its own library, so the threads compete for the file name alone and need no
    // lock around the rows.
    FakeLibrary libraries[2];
    auto mover = [&](int who) {
        for (int round = 0; round < rounds; ++round) {
            start.arrive_and_wait();
            const auto from = (t / (who == 0 ? "a.jpg" : "b.jpg")).string();
            libraries[who].images = {{from, "x"}};
            EXPECT_TRUE(execute_edit_task({Type::Rename, from, (t / "out" / "IMG.jpg").string(), std::nullopt}, libraries[who]));
            done.arrive_and_wait();
        }
    };
    // Declared after the barriers and libraries, so both threads are joined before the things they
    // refer to are destroyed.
    std::jthread first(mover, 0);
    std::jthread second(mover, 1);
    int faulty_rounds = 0;
    // This loop must run its full count. Leaving early would strand the movers at a barrier and
    // the join would never end, so faults are counted and checked after the loop.
    for (int round = 0; round < rounds; ++round) {
        // The movers are waiting at `start` here, so the files can be replaced without a race.
        stdfs::remove_all(t / "out");
        write_file(t / "a.jpg", "A");
        write_file(t / "b.jpg", "B");
        start.arrive_and_wait();
        // Past this point both movers have finished the round, so their libraries can be read from
        // this thread.
        done.arrive_and_wait();
        std::set<std::string> paths;
        bool rows_match = true;
        for (int who = 0; who < 2; ++who) {
            if (libraries[who].images.size() != 1) {
                rows_match = false;
                continue;
            }
            const auto& [path, name] = *libraries[who].images.begin();
            paths.insert(path);
            // The row must lead to the content this mover brought, and the stored name must match
            // the file name actually used.
            rows_match = rows_match && read_file(path) == (who == 0 ? "A" : "B") && stdfs::path(path).filename() == name;
        }
        // If both rows claimed IMG.jpg, `paths` would hold one entry and the round would count as
        // faulty.
        if (!rows_match || paths.size() != 2) ++faulty_rounds;
    }
    EXPECT_EQ(faulty_rounds, 0);
}

}  // namespace
}  // namespace tesvani::native::task
