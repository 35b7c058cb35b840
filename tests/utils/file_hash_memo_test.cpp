/*
 * Tests a memo that keeps the quick hash of a file until the file changes. Each answer is compared
 * with direct(), which hashes the file without the memo, and size() shows whether an entry was
 * stored. The memo takes its clock as an argument, because it remembers only files whose last
 * change lies far enough back. Most tests therefore pass a clock that runs an hour ahead, and one
 * uses the default to see fresh files refused.
 */
#include "utils/file_hash_memo.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tesvani::utils {
namespace {
namespace stdfs = std::filesystem;

// A clock an hour ahead: every file written by the test already looks settled.
std::chrono::system_clock::time_point an_hour_later() {
    return std::chrono::system_clock::now() + std::chrono::hours(1);
}

// Sets the modification time to a fixed moment, so a later write always moves it.
void set_old_mtime(const stdfs::path& path) {
    // The first entry is the access time, which is left alone; the second sets the modification
    // time down to the nanosecond.
    const struct timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1'600'000'000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// An error becomes text, so a failed hash shows up as a readable mismatch in the comparison.
hash::QuickFileHash direct(const stdfs::path& path) {
    auto hashed = hash::quick_file_hash(path);
    return hashed ? *hashed : "error: " + hashed.error().describe();
}

TEST(UtilsFileHashMemo, ChangedFilesAreHashedAgain) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> change;
    };
    // "content A", "content B" and "content C" are all nine bytes long, so for two of these
    // changes the size gives no hint.
    const Case cases[] = {
        {"rewritten in place, same size",
         [](const stdfs::path& p) { test::write_file(p, "content B"); }},
        {"grown", [](const stdfs::path& p) { test::write_file(p, "content A and more"); }},
        {"emptied", [](const stdfs::path& p) { test::write_file(p, ""); }},
        {"replaced by another file with the same size and time",
         [](const stdfs::path& p) {
             const auto other = p.parent_path() / "other";
             test::write_file(other, "content C");
             // Size and modification time now equal those of the replaced file, so the memo must
             // also look at something else, such as the inode or the change time.
             set_old_mtime(other);
             stdfs::rename(other, p);
         }},
    };
    test::TempDir dir;
    FileHashMemo memo(64, &an_hour_later);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        test::write_file(path, "content A");
        set_old_mtime(path);
        const auto before = memo.size();
        auto first = memo.hash(path);
        ASSERT_TRUE(first) << first.error().describe();
        EXPECT_EQ(*first, direct(path));
        EXPECT_EQ(memo.size(), before + 1);
        auto unchanged = memo.hash(path);
        ASSERT_TRUE(unchanged);
        EXPECT_EQ(*unchanged, *first);

        c.change(path);
        auto again = memo.hash(path);
        ASSERT_TRUE(again) << again.error().describe();
        EXPECT_EQ(*again, direct(path));
        EXPECT_NE(*again, *first);
        // The new hash takes the place of the old one under the same path; a second entry would
        // make the count grow.
        EXPECT_EQ(memo.size(), before + 1);
    }
}

TEST(UtilsFileHashMemo, FreshFilesAreNotRemembered) {
    // A second write within the same clock tick can leave size and times as they were, so a file
    // changed just now is read every time.
    test::TempDir dir;
    FileHashMemo memo(64);
    const auto path = dir / "photo.jpg";
    for (const char* content : {"content A", "content B", "content C"}) {
        SCOPED_TRACE(content);
        test::write_file(path, content);
        auto got = memo.hash(path);
        ASSERT_TRUE(got) << got.error().describe();
        EXPECT_EQ(*got, direct(path));
    }
    // Nothing was stored, so each of the three rounds had to read the file again.
    EXPECT_EQ(memo.size(), 0u);
}

TEST(UtilsFileHashMemo, MissingFileFailsAsTheHashDoes) {
    test::TempDir dir;
    FileHashMemo memo(64, &an_hour_later);
    auto got = memo.hash(dir / "missing.jpg");
    ASSERT_TRUE(got.has_error());
    auto expected = hash::quick_file_hash(dir / "missing.jpg");
    ASSERT_TRUE(expected.has_error());
    EXPECT_EQ(got.error().describe(), expected.error().describe());
    // A failure is not remembered, so a file that appears later can still be hashed.
    EXPECT_EQ(memo.size(), 0u);
}

TEST(UtilsFileHashMemo, StaysWithinItsCapacityUnderConcurrentUse) {
    test::TempDir dir;
    std::vector<stdfs::path> paths;
    for (int i = 0; i < 200; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i)));
        test::write_file(paths.back(), "file " + std::to_string(i));
    }
    // With 200 files and room for 32, entries are pushed out constantly while the threads look
    // others up.
    FileHashMemo memo(32, &an_hour_later);
    constexpr int threads = 4;
    // Each thread counts in its own element, so the counters need no lock.
    std::vector<int> wrong(threads, 0);
    {
        // A jthread joins when destroyed, so the end of this block waits for the threads before
        // the counters are read.
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    // Each thread goes through the 200 files once per round, starting at its own
                    // number: thread 3 runs from 3 to 199 and then 0 to 2. The threads thus ask
                    // for neighbouring files at about the same time.
                    for (std::size_t i = t; i < paths.size() + t; ++i) {
                        const auto& path = paths[i % paths.size()];
                        auto got = memo.hash(path);
                        if (!got || *got != direct(path)) ++wrong[t];
                    }
                }
            });
        }
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(memo.size(), 32u);
    // Guards against a memo that meets its limit by storing nothing.
    EXPECT_GT(memo.size(), 0u);
}

}  // namespace
}  // namespace tesvani::utils
