/*
 * Tests how the work folder is chosen and where data, cache and the per-user folder end up. The
 * first test passes paths straight to resolve_work_dir. The later ones steer the code through
 * TESVANI_WORK_DIR, XDG_DATA_HOME and HOME, so each sets its environment before calling data(),
 * cache() or application_data_dir(). Those calls touch the disk as well as returning paths, so the
 * tests look at both the returned path and the folders, modes and leftovers in temporary folders.
 * /proc stands in for a folder that cannot be written.
 */
#include "utils/dir.h"
#include "utils/private_folder.h"

#include "support/read_only_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <sys/stat.h>

namespace tesvani::utils::dir {
namespace {
namespace fs = std::filesystem;

using OptPath = std::optional<fs::path>;

// Looks through the whole tree, since a write probe may have been made in a subfolder as well as
// at the top.
bool has_probe_leftover(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".perm_check_")) return true;
    }
    return false;
}

TEST(UtilsDir, WorkDirRules) {
    test::TempDir t;
    const auto app = t / "app";
    const auto bin = app / "bin";
    const auto sub_marked = bin / "marked";
    const auto sub_plain = bin / "plain";
    const auto sibling = t / "app-2";
    const auto bare_bin = t / "bare" / "bin";
    const auto bare_sub = t / "bare" / "bin" / "sub";
    for (const auto& folder : {sub_marked, sub_plain, sibling, bare_sub}) fs::create_directories(folder);
    // Empty files are enough, because only their presence marks a folder. After these two lines
    // bin and bin/marked are marked, while app, bin/plain, app-2 and both bare folders are not.
    test::write_file(sub_marked / "onnxruntime.so", "");
    test::write_file(bin / "infomap", "");  // the helper program alone marks a folder too

    // Paths compare element by element without being normalised, so the trailing "/./" makes the
    // first case fail if the variable's value is tidied up on the way.
    const std::string given = (t / "app").string() + "/./";
    struct Case {
        const char* name;
        std::string variable;
        OptPath current;
        OptPath exe;
        OptPath expected;
    };
    // The rows follow the order of precedence: an existing folder from the variable, then the
    // current folder if it is marked or contains the program, then a marked program folder, then
    // the current folder as it is. In the prefix row the text of app-2 begins with that of app,
    // yet neither folder is inside the other.
    const Case cases[] = {
        {"variable wins, kept as given", given, app, bin, fs::path(given)},
        {"missing variable ignored", (t / "nope").string(), app, bin, app},
        {"program inside current", "", app, bin, app},
        {"program equals current", "", bin, bin, bin},
        {"character prefix is not inside", "", sibling, app, sibling},
        {"marked current wins", "", sub_marked, bin, sub_marked},
        {"marked program folder next", "", sub_plain, bin, bin},
        {"no marker anywhere", "", bare_sub, bare_bin, bare_sub},
        {"unknown current, marked program", "", std::nullopt, bin, bin},
        {"nothing known", "", std::nullopt, bare_bin, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_work_dir(c.variable, c.current, c.exe), c.expected);
    }
}

TEST(UtilsDir, WritableWorkDirHoldsDataAndCache) {
    test::TempDir work;
    test::TempDir home;
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    test::ScopedEnv x("XDG_DATA_HOME", home.path().string());

    EXPECT_EQ(current_dir(), work.path());
    EXPECT_EQ(data(), work / "data");
    EXPECT_TRUE(fs::is_directory(work / "data"));
    EXPECT_EQ(cache("thumb"), work / "cache" / "thumb");
    EXPECT_TRUE(fs::is_directory(work / "cache"));
    // cache() makes the shared cache folder but leaves the named entry to its caller.
    EXPECT_FALSE(fs::exists(work / "cache" / "thumb"));
    // The name is appended as given: with the "." element dropped, this comparison would fail.
    EXPECT_EQ(cache("./temp"), work / "cache" / "./temp");
    EXPECT_FALSE(has_probe_leftover(work.path()));
    // With a writable work folder the per-user folder must not even be created.
    EXPECT_FALSE(fs::exists(home / std::string(APP_IDENTIFIER)));
}

// Reads the mode without following a link. The mask keeps the set-id and sticky bits, so comparing
// with 0700 or 0600 also rules those out.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// The database holds album passwords and positions, the cache thumbnails of every photo, the log
// the paths: no other user of the machine may read them. New folders are made the user's alone,
// and an install made before keeps its folders and files tightened at start.
TEST(UtilsDir, DataCacheAndLogFoldersAreTheUsersAlone) {
    const auto owner_only = fs::perms::owner_all;
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    for (bool in_work_dir : {true, false}) {
        SCOPED_TRACE(in_work_dir ? "in the work folder" : "in the user's folder");
        test::TempDir work;
        test::TempDir home;
        // The second round sends everything to the user's folder, because /proc takes no new
        // files.
        test::ScopedEnv w("TESVANI_WORK_DIR", in_work_dir ? work.path().string() : "/proc");
        test::ScopedEnv x("XDG_DATA_HOME", home.path().string());
        ::umask(022);
        // Under the umask set above, a plainly created folder would get 0755, so 0700 shows that
        // the mode was narrowed on purpose.
        EXPECT_EQ(mode_of(data()), owner_only);
        // The parent is checked because the entry itself does not exist. It is work/cache in the
        // first round and the user's folder in the second.
        EXPECT_EQ(mode_of(cache("thumb").parent_path()), owner_only);
        EXPECT_EQ(mode_of(application_data_dir()), owner_only);
    }

    // An earlier install, every folder and file readable by all.
    test::TempDir work;
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    const auto all_read = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    for (const char* folder : {"data", "cache", "cache/thumbs", "logs"}) {
        fs::create_directories(work / folder);
        // The mode is set explicitly, so the starting point does not depend on the umask.
        fs::permissions(work / folder, all_read);
    }
    for (const char* file : {"data/database.db", "data/database.db-wal", "cache/thumbs/a.png", "logs/tesvani.log"}) {
        std::ofstream(work / file) << "x";
        fs::permissions(work / file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
    }
    // Only the three top folders are passed in. The checks on cache/thumbs and the files inside
    // therefore show that make_private works down the tree, giving folders 0700 and files 0600
    // without the execute bit.
    for (const char* folder : {"data", "cache", "logs"}) make_private(work / folder);
    for (const char* folder : {"data", "cache", "cache/thumbs", "logs"}) {
        EXPECT_EQ(mode_of(work / folder), owner_only) << folder;
    }
    for (const char* file : {"data/database.db", "data/database.db-wal", "cache/thumbs/a.png", "logs/tesvani.log"}) {
        EXPECT_EQ(mode_of(work / file), owner_rw) << file;
    }
}

TEST(UtilsDir, UnwritableWorkDirFallsBackToUserFolder) {
    test::TempDir home;
    // Creating a file in /proc fails even for root, unlike a folder with mode 0555.
    test::ScopedEnv w("TESVANI_WORK_DIR", "/proc");
    test::ScopedEnv x("XDG_DATA_HOME", home.path().string());

    const auto user_folder = home / std::string(APP_IDENTIFIER);
    // The fallback moves data and cache only; the work folder itself is still reported as /proc.
    EXPECT_EQ(current_dir(), fs::path("/proc"));
    EXPECT_EQ(data(), user_folder);
    EXPECT_TRUE(fs::is_directory(user_folder));
    // In the user's folder there is no "data" or "cache" level in between: data is the folder
    // itself and cache entries sit directly in it.
    EXPECT_EQ(cache("thumb"), user_folder / "thumb");
    EXPECT_FALSE(is_running_on_c_drive());
}

// The library the user has been using stays the one in use when its work folder cannot be written.
TEST(UtilsDir, UnwritableWorkDirWithADataFolderKeepsIt) {
    test::TempDir work;
    test::TempDir home;
    // This has to exist before the work folder is made read-only, as it could not be created
    // afterwards.
    fs::create_directories(work / "data");
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    test::ScopedEnv x("XDG_DATA_HOME", home.path().string());
    test::ReadOnlyDir read_only(work.path());
    // Root, for one, can write in spite of the mode bits, and then the case under test cannot be
    // set up.
    if (!read_only.held()) GTEST_SKIP() << "no folder can be made read-only here";

    EXPECT_EQ(data(), work / "data");
    EXPECT_FALSE(fs::exists(home / std::string(APP_IDENTIFIER) / "database.db"));
}

TEST(UtilsDir, UserFolderFollowsXdgRules) {
    test::TempDir home;
    test::TempDir xdg;
    // Points the default location into a temporary folder, so the second half does not touch the
    // real home folder.
    test::ScopedEnv h("HOME", home.path().string());
    {
        test::ScopedEnv x("XDG_DATA_HOME", xdg.path().string());
        EXPECT_EQ(application_data_dir(), xdg / std::string(APP_IDENTIFIER));
    }
    // A relative value and no value must end the same way, in .local/share under HOME, and the
    // folder must have been created there.
    for (std::optional<std::string_view> value : {std::optional<std::string_view>("relative/dir"),
                                                  std::optional<std::string_view>()}) {
        test::ScopedEnv x("XDG_DATA_HOME", value);
        const auto expected = home.path() / ".local" / "share" / std::string(APP_IDENTIFIER);
        EXPECT_EQ(application_data_dir(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

TEST(UtilsDir, WriteProbe) {
    test::TempDir t;
    test::write_file(t / "file", "x");
    EXPECT_TRUE(has_write_permission(t.path()));
    EXPECT_FALSE(has_write_permission(t / "missing"));
    // A path that exists but is a plain file is refused like a missing one.
    EXPECT_FALSE(has_write_permission(t / "file"));
    EXPECT_FALSE(has_write_permission("/proc"));
    EXPECT_FALSE(has_probe_leftover(t.path()));
}

}  // namespace
}  // namespace tesvani::utils::dir
