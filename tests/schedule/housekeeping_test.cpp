/*
 * Checks the clean-up of the temp folder, which deletes files last modified more than 24 hours
 * ago. The first test gives the folder and the current time directly and covers the age limit,
 * subfolders and symbolic links. The second covers an absent folder, then the variants that find
 * the folder through the TESVANI_WORK_DIR setting.
 */
#include "schedule/housekeeping.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>


#include <fcntl.h>
#include <sys/stat.h>

namespace tesvani::schedule {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono;

void set_mtime(const stdfs::path& path, system_clock::time_point when, bool follow = true) {
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec times[2];
    for (auto& t : times) {
        t.tv_sec = ns / 1'000'000'000;
        // The remainder must lie between 0 and 999,999,999, which holds for times from 1970 on.
        t.tv_nsec = ns % 1'000'000'000;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ScheduleHousekeeping, RemovesOnlyFilesOlderThanADay) {
    test::TempDir t;
    const auto temp = t / "temp";
    // The time is read once and passed to the clean-up. If the clean-up read the clock itself, the
    // file aged exactly a day would already be past the limit.
    const auto now = system_clock::now();
    const auto old = now - seconds(86401);
    struct Entry {
        const char* name;
        system_clock::time_point modified;
        bool removed;
    };
    // The limit is strict and is compared at full precision: 86400 seconds stays, and one
    // nanosecond more goes. Rounding ages to whole seconds would keep the third file.
    const Entry files[] = {
        {"day_and_a_second", old, true},
        {"exactly_a_day", now - seconds(86400), false},
        {"a_day_and_a_nanosecond", now - seconds(86400) - nanoseconds(1), true},
        {"recent", now - seconds(10), false},
        {"future", now + hours(5), false},
    };
    for (const auto& f : files) {
        test::write_file(temp / f.name, "x");
        set_mtime(temp / f.name, f.modified);
    }
    test::write_file(temp / "sub" / "old_inside", "x");
    set_mtime(temp / "sub" / "old_inside", old);
    // Creating a file inside a folder renews the folder's own modification time, so the folder is
    // stamped last.
    set_mtime(temp / "sub", old);
    test::write_file(t / "outside_target", "x");
    set_mtime(t / "outside_target", old);
    stdfs::create_symlink(t / "outside_target", temp / "link_to_old");
    stdfs::create_directory_symlink(t.path(), temp / "link_to_folder");
    // A link is judged by its target: the fresh link to an old file goes, while this one has no
    // target to take an age from. It must stay without making the whole call fail.
    stdfs::create_symlink(t / "nothing", temp / "broken_link");

    ASSERT_TRUE(remove_old_files_in(temp, now));
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(stdfs::exists(temp / f.name), !f.removed);
    }
    EXPECT_TRUE(stdfs::exists(temp / "sub" / "old_inside"));
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_FALSE(stdfs::is_symlink(temp / "link_to_old"));
    EXPECT_TRUE(stdfs::exists(t / "outside_target"));  // the link goes, not its target
    EXPECT_TRUE(stdfs::is_symlink(temp / "link_to_folder"));
    EXPECT_TRUE(stdfs::is_symlink(temp / "broken_link"));
}

TEST(ScheduleHousekeeping, MissingFolderIsAnErrorAndCreatesNothing) {
    test::TempDir t;
    auto r = remove_old_files_in(t / "temp", system_clock::now());
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().root_cause(), "No such file or directory");
    EXPECT_FALSE(stdfs::exists(t / "temp"));

    test::TempDir work;
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    // The folder does not exist yet, so this is an error as well. The file written next shows that
    // the folder meant is cache/temp under the work directory.
    EXPECT_TRUE(remove_old_files().has_error());
    test::write_file(work / "cache" / "temp" / "old", "x");
    set_mtime(work / "cache" / "temp" / "old", system_clock::now() - hours(25));
    housekeeping_job();
    EXPECT_FALSE(stdfs::exists(work / "cache" / "temp" / "old"));
}

}  // namespace
}  // namespace tesvani::schedule
