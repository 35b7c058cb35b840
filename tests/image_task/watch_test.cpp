/*
 * Runs the folder watcher against real temporary folders. A test starts a Watcher whose sink feeds
 * a Batches collector, changes files on disk, waits for an expected folder to turn up and then
 * compares the set of folder names recorded. The start() helper returns after wait_started(), so a
 * change made straight afterwards is not made too early to be noticed. Tests that loop over MODES
 * expect the same answers from polling and from notifications. In tests that own a Watcher,
 * Batches is declared first, so it is destroyed after the watcher that reports to it.
 */
#include "image_task/watch.h"

#include "database/database.h"
#include "event/event.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"
#include "support/watch_batches.h"
#include "utils/log_setup.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tesvani {
namespace {
namespace fs = std::filesystem;
using image_task::watch::Watcher;
using image_task::watch::WatchTarget;
using test::Batches;
using test::PATIENCE;
using test::sync;

// Takes the defaults from Options::current() and shortens the timings, so that a test waits
// fractions of a second. With a poll every 50 ms and a settle time of 100 ms, about two polls fit
// into one settle period.
Watcher::Options options(std::vector<std::string> folders, Batches& batches, bool polling) {
    auto options = Watcher::Options::current(std::move(folders), batches.sink());
    options.polling = polling;
    options.poll_interval = std::chrono::milliseconds(50);
    options.settle = std::chrono::milliseconds(100);
    return options;
}

// Returns null when the watcher could not be started, so callers check the result with ASSERT_TRUE
// before they use it.
std::unique_ptr<Watcher> start(Watcher::Options options) {
    auto watcher = Watcher::start(std::move(options));
    // The ASSERT macros return from the function without a value, which does not compile here.
    // EXPECT_TRUE records the error text instead, and the next line leaves early, before the
    // failed result is dereferenced.
    EXPECT_TRUE(watcher) << watcher.error().describe();
    if (!watcher) return nullptr;
    (*watcher)->wait_started();
    return std::move(*watcher);
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the
// change is on disk when this returns. Append mode also creates a missing file, which
// AStreamOfChangesStillFlushes relies on for its first write.
void append(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::app) << text;
}

const bool MODES[] = {false, true};

std::string mode_name(bool polling) { return polling ? "polling" : "notifications"; }

}  // namespace

TEST(WatchIsUnder, FolderBoundaries) {
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    };
    // A shared prefix is not enough: "/p/ab" begins with "/p/a", but the match ends in the middle
    // of a name, so it is not under it. A trailing slash on the folder changes nothing, and the
    // folder counts as being under itself. The relation goes one way: "/p" is not under "/p/a".
    const Case cases[] = {
        {"/p/a", "/p/a", true},           {"/p/a/b", "/p/a", true},
        {"/p/ab", "/p/a", false},         {"/p/ab/c", "/p/a", false},
        {"/p/a-old/2024", "/p/a", false}, {"/p/a/b", "/p/a/", true},
        {"/p/a", "/p/a/", true},          {"/p", "/p/a", false},
        {"/anything", "/", true},         {"", "/p", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(image_task::watch::is_under(c.path, c.folder), c.under);
    }
}

// Each change names the image file's own folder, and nothing else.
TEST(Watch, EachKindOfChangeNamesTheFolderOfTheFile) {
    // before prepares files ahead of the watcher's start, so they must not count as changes; act
    // makes the change under test. An empty before is skipped.
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> before;
        std::function<void(const fs::path& root, const fs::path& outside)> act;
        const char* folder;  // relative to the root; "" for the root itself
    };
    // A move is expected to name the folder the file arrives in, not the one it left: "from" must
    // not show up. For new/deep/f.webp only "new/deep" is named, not "new", because "new" holds no
    // image itself. The last case moves a whole folder in, so its image has to be found although
    // the file itself was not touched.
    const Case cases[] = {
        {"create", {}, [](auto& root, auto&) { test::write_file(root / "a.jpg", "x"); }, ""},
        {"create in a sub-folder", [](auto& root, auto&) { fs::create_directories(root / "sub"); },
         [](auto& root, auto&) { test::write_file(root / "sub" / "b.png", "x"); }, "sub"},
        {"modify", [](auto& root, auto&) { test::write_file(root / "c.jpg", "x"); },
         [](auto& root, auto&) { append(root / "c.jpg", "more"); }, ""},
        {"rename to an image name",
         [](auto& root, auto&) { test::write_file(root / "d.tmp", "x"); },
         [](auto& root, auto&) { fs::rename(root / "d.tmp", root / "d.jpeg"); }, ""},
        {"move between folders",
         [](auto& root, auto&) {
             test::write_file(root / "from" / "e.jpg", "x");
             // rename does not create the target's parent folder, so "to" has to exist beforehand.
             fs::create_directories(root / "to");
         },
         [](auto& root, auto&) { fs::rename(root / "from" / "e.jpg", root / "to" / "e.jpg"); },
         "to"},
        {"upper-case extension",
         {},
         [](auto& root, auto&) { test::write_file(root / "IMG_1.JPG", "x"); },
         ""},
        {"mixed-case extension",
         {},
         [](auto& root, auto&) { test::write_file(root / "pic.Avif", "x"); },
         ""},
        {"raw format",
         {},
         [](auto& root, auto&) { test::write_file(root / "DSC_1.NEF", "x"); },
         ""},
        {"new nested sub-folders",
         {},
         [](auto& root, auto&) { test::write_file(root / "new" / "deep" / "f.webp", "x"); },
         "new/deep"},
        {"folder moved in",
         [](auto&, auto& outside) { test::write_file(outside / "trip" / "g.jpg", "x"); },
         [](auto& root, auto& outside) { fs::rename(outside / "trip", root / "trip"); }, "trip"},
    };
    for (const bool polling : MODES) {
        for (const auto& c : cases) {
            SCOPED_TRACE(mode_name(polling) + ": " + c.name);
            // Each case gets its own folders, collector and watcher, so a name recorded late in
            // one case cannot show up in the next.
            test::TempDir dir;
            const auto root = dir / "library";
            // Sits next to the watched folder and not in it, so changes here go unwatched. Both
            // are in the same temporary folder, which lets rename move a folder across without
            // copying between file systems.
            const auto outside = dir / "outside";
            fs::create_directories(root);
            fs::create_directories(outside);
            if (c.before) c.before(root, outside);
            Batches batches;
            auto watcher = start(options({root.string()}, batches, polling));
            ASSERT_TRUE(watcher);
            c.act(root, outside);
            // Appending an empty path with / would add a trailing separator, and the string
            // comparison below would then fail for the root.
            const auto expected = std::string(c.folder).empty() ? root : root / c.folder;
            ASSERT_TRUE(batches.wait_for(expected));
            // Stopping flushes what is still pending, so the set compared next is final and would
            // include a wrong folder that was about to go out.
            watcher.reset();
            EXPECT_EQ(batches.named(), std::set<std::string>{expected.string()});
        }
    }
}

// What must not be recorded is checked against a later change in a sentinel folder: changes
// are handled in order, so one recorded wrongly would show by the time the sentinel does.
TEST(Watch, ChangesThatNameNoImageAreIgnored) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> before;
        std::function<void(const fs::path& folder)> act;
    };
    // These are near misses of the extension check: "x.pn" is only the start of "png",
    // "photo.jpg.txt" ends in something else, and in ".jpg" the dot begins the name. "empty.jpg"
    // is a folder, so its name alone must not make it an image. Deleting an image or renaming it
    // to "b.bak" leaves no image behind to name.
    const Case cases[] = {
        {"deleted image", [](auto& f) { test::write_file(f / "a.jpg", "x"); },
         [](auto& f) { fs::remove(f / "a.jpg"); }},
        {"text file", {}, [](auto& f) { test::write_file(f / "notes.txt", "x"); }},
        {"extension only part of a format", {}, [](auto& f) { test::write_file(f / "x.pn", "x"); }},
        {"image extension inside the name",
         {},
         [](auto& f) { test::write_file(f / "photo.jpg.txt", "x"); }},
        {"no extension", {}, [](auto& f) { test::write_file(f / "jpg", "x"); }},
        {"leading dot only", {}, [](auto& f) { test::write_file(f / ".jpg", "x"); }},
        {"empty folder", {}, [](auto& f) { fs::create_directories(f / "empty.jpg"); }},
        {"image renamed away", [](auto& f) { test::write_file(f / "b.jpg", "x"); },
         [](auto& f) { fs::rename(f / "b.jpg", f / "b.bak"); }},
    };
    for (const bool polling : MODES) {
        SCOPED_TRACE(mode_name(polling));
        test::TempDir dir;
        const auto root = dir / "library";
        std::vector<fs::path> folders;
        for (const auto& c : cases) {
            // size() is read before push_back adds the element, so the first folder is case0 and
            // folders[i] belongs to cases[i] in the loop below. A wrongly recorded folder thus
            // tells from its number which case failed.
            folders.push_back(root / fmt::format("case{}", folders.size()));
            fs::create_directories(folders.back());
            if (c.before) c.before(folders.back());
        }
        fs::create_directories(root / "sentinel");
        Batches batches;
        auto watcher = start(options({root.string()}, batches, polling));
        ASSERT_TRUE(watcher);
        // One watcher serves all the cases, each acting in a folder of its own, and the sentinel
        // is written after the last of them.
        for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].act(folders[i]);
        test::write_file(root / "sentinel" / "s.jpg", "x");
        ASSERT_TRUE(batches.wait_for(root / "sentinel"));
        EXPECT_EQ(batches.named(), std::set<std::string>{(root / "sentinel").string()});
    }
}

// "/x/a" must not claim "/x/ab": removing the latter stops it although the former stays. A
// folder missing at start or when added is skipped.
TEST(Watch, RemovedFolderStopsCountingAndCanComeBack) {
    for (const bool polling : MODES) {
        SCOPED_TRACE(mode_name(polling));
        test::TempDir dir;
        const auto a = dir / "a";
        const auto ab = dir / "ab";
        fs::create_directories(a);
        fs::create_directories(ab);
        Batches batches;
        auto watcher =
            start(options({(dir / "missing").string(), a.string(), ab.string()}, batches, polling));
        ASSERT_TRUE(watcher);

        watcher->update(WatchTarget{ab.string(), WatchTarget::Kind::Remove});
        // Written before kept.jpg, so if ab were still watched it would have been recorded by the
        // time a is.
        test::write_file(ab / "gone.jpg", "x");
        test::write_file(a / "kept.jpg", "x");
        ASSERT_TRUE(batches.wait_for(a));
        EXPECT_EQ(batches.named(), std::set<std::string>{a.string()});

        // The missing folder is added first, so the valid one after it also shows that a skipped
        // folder does not hold up later updates.
        watcher->update(WatchTarget{(dir / "not-there").string(), WatchTarget::Kind::Add});
        watcher->update(WatchTarget{ab.string(), WatchTarget::Kind::Add});
        // Goes through a, which is still watched, to make sure the updates queued above have been
        // handled. Without it back.jpg could be written before ab is watched again.
        ASSERT_TRUE(sync(batches, a));
        test::write_file(ab / "back.jpg", "x");
        ASSERT_TRUE(batches.wait_for(ab));
    }
}

// A single change, with nothing after it, still goes out, together with the "watch" event.
TEST(Watch, ALoneChangeIsFlushedWithTheWatchEvent) {
    // Guards events, since the sink can be called from another thread while the test waits.
    std::mutex mutex;
    std::vector<std::string> events;
    event::set_websocket_sink([&](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard hold(mutex);
        events.push_back(std::string(name) + " " + payload.dump());
    });
    test::TempDir dir;
    Batches batches;
    auto watcher = start(Watcher::Options::current({dir.path().string()}, batches.sink()));
    ASSERT_TRUE(watcher);
    test::write_file(dir / "lone.jpg", "x");
    ASSERT_TRUE(batches.wait_for(dir.path()));
    // The watcher has to stop before the sink is cleared and events is read without the lock. The
    // sink refers to local variables, so it must not stay installed after the test.
    watcher.reset();
    event::set_websocket_sink(nullptr);
    EXPECT_EQ(batches.count(), 1U);
    // A null JSON payload dumps as "null", so this stands for a single event named "watch" without
    // data.
    EXPECT_EQ(events, std::vector<std::string>{"watch null"});
}

// Changes that keep coming do not hold the flush back for ever.
TEST(Watch, AStreamOfChangesStillFlushes) {
    test::TempDir dir;
    Batches batches;
    auto watcher = start(Watcher::Options::current({dir.path().string()}, batches.sink()));
    ASSERT_TRUE(watcher);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    // Writes come about 20 ms apart until a batch arrives or PATIENCE runs out. A flush that
    // waited for a longer quiet than that would not happen inside this loop.
    for (int i = 0; batches.count() == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
        append(dir / "growing.jpg", "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(batches.count(), 0U);
}

TEST(Watch, PendingChangesFlushWhenTheWatcherStops) {
    test::TempDir dir;
    Batches batches;
    auto options = Watcher::Options::current({dir.path().string()}, batches.sink());
    // Far longer than the test runs, so the batch can only come from stopping the watcher.
    options.settle = std::chrono::hours(1);
    auto watcher = start(std::move(options));
    ASSERT_TRUE(watcher);
    test::write_file(dir / "a.jpg", "x");
    // Once a later folder change is seen, the file's has been handled too.
    watcher->update(WatchTarget{(dir / "sub").string(), WatchTarget::Kind::Add});
    // The result is read straight after this, so stopping has to deliver the last batch before it
    // returns.
    watcher.reset();
    EXPECT_EQ(batches.named(), std::set<std::string>{dir.path().string()});
}

TEST(Watch, OptionsComeFromTheEnvironment) {
    struct Case {
        std::optional<std::string_view> no_std_fs;
        bool polling;
    };
    // Being set is what turns polling on, whatever the value: even "0" does. Only an unset
    // variable leaves notifications in use.
    const Case cases[] = {{std::nullopt, false}, {"0", true}, {"", true}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.no_std_fs.value_or("<unset>")));
        test::ScopedEnv env("TESVANI_NO_STD_FS", c.no_std_fs);
        // The variable is read during this call, so env must already be in place. No watcher is
        // started, which is why empty folders and an empty sink will do.
        const auto options = Watcher::Options::current({}, {});
        EXPECT_EQ(options.polling, c.polling);
        // Extensions are listed in lower case and without the dot. Checking "nef" as well shows
        // that raw formats belong to the same list.
        EXPECT_NE(std::find(options.extensions.begin(), options.extensions.end(), "jpg"),
                  options.extensions.end());
        EXPECT_NE(std::find(options.extensions.begin(), options.extensions.end(), "nef"),
                  options.extensions.end());
    }
}

// At the watch limit the folders left out are logged once, not once per folder.
TEST(Watch, TheWatchLimitIsLoggedOnce) {
    test::TempDir dir;
    // Kept beside the watched folder, so that writing the log is not itself a change in the
    // watched tree.
    const auto logs = dir / "logs";
    ASSERT_TRUE(utils::log::install_file(logs.string()));
    const auto root = dir / "library";
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    Batches batches;
    auto options = Watcher::Options::current({root.string()}, batches.sink());
    // The root takes the single watch, which leaves "one" and "two" over the limit at start.
    options.max_watches = 1;
    auto watcher = start(std::move(options));
    ASSERT_TRUE(watcher);
    // Goes over the limit after the warning has been given, so it must not add a second line.
    // Writing s.jpg afterwards and waiting for it gives this folder time to be handled before the
    // log is read.
    fs::create_directories(root / "three");
    test::write_file(root / "s.jpg", "x");
    ASSERT_TRUE(batches.wait_for(root));
    watcher.reset();

    std::ifstream file(logs / "tesvani.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.find("folder watch limit reached") != std::string::npos) lines.push_back(line);
    }
    // Asserted and not just expected, because the checks below index into lines.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("[WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find((root / "one").string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find((root / "two").string()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find((root / "three").string()), std::string::npos) << lines[0];
}

TEST(Watch, ReadPermissionNeedsAReadBit) {
    test::TempDir dir;
    fs::create_directories(dir / "open");
    fs::create_directories(dir / "closed");
    // Keeps the write and execute bits, so the missing read bits are what make the answer false.
    fs::permissions(dir / "closed", fs::perms::owner_write | fs::perms::owner_exec);
    EXPECT_TRUE(image_task::watch::has_read_permission((dir / "open").string()));
    EXPECT_FALSE(image_task::watch::has_read_permission((dir / "closed").string()));
    EXPECT_FALSE(image_task::watch::has_read_permission((dir / "missing").string()));
    // A folder without its read bit cannot be listed by an ordinary user, so the rights are
    // restored before the temporary tree is removed.
    fs::permissions(dir / "closed", fs::perms::owner_all);
}

// The process-wide watcher starts on the live library folders and hears of removals.
TEST(Watch, RunWatchesTheLiveLibraryFolders) {
    test::TempDatabase db;
    test::TempDir dir;
    const auto live = dir / "live";
    const auto other = dir / "other";
    const auto deleted = dir / "deleted";
    for (const auto& folder : {live, other, deleted}) fs::create_directories(folder);
    // A row with deleted_at set is not a live folder, so "deleted" must not be watched at start
    // although it exists on disk. "other" stays watched throughout and serves sync() below.
    ASSERT_TRUE(db.connection().execute(
        "INSERT INTO folders (name, path, created_at, deleted_at) VALUES "
        "('live', ?, '2024-01-01T00:00:00Z', NULL), ('other', ?, '2024-01-01T00:00:00Z', NULL), "
        "('deleted', ?, '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')",
        {live.string(), other.string(), deleted.string()}));
    // run() is given only a sink, so the variable naming the database must be set before it is
    // called.
    test::ScopedEnv url("TESVANI_DATABASE_URL", db.url(true));

    // If this removal were kept for later, live would not be watched and the loop below would run
    // out of time.
    WatchTarget{live.string(), WatchTarget::Kind::Remove}.update();  // nothing runs yet: dropped
    Batches batches;
    ASSERT_TRUE(image_task::watch::run(batches.sink()));
    // The start does not wait for the watches, so changes repeat until one is seen.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (int i = 0; !batches.named().contains(live.string()); ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        // Written before the file in live, in every round, so a watch on deleted would have had
        // its chance to report. The counter gives each round new files, so each write is a
        // creation.
        test::write_file(deleted / fmt::format("a{}.jpg", i), "x");
        test::write_file(live / fmt::format("b{}.jpg", i), "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    WatchTarget{live.string(), WatchTarget::Kind::Remove}.update();
    WatchTarget{deleted.string(), WatchTarget::Kind::Add}.update();
    // Uses other because it is the one folder whose state neither update changes.
    ASSERT_TRUE(sync(batches, other));
    // Splits the batches into those from before and after the updates: named(from) looks at the
    // later ones, named(0, from) at the earlier ones.
    const auto from = batches.count();
    test::write_file(live / "c.jpg", "x");
    test::write_file(deleted / "d.jpg", "x");
    ASSERT_TRUE(sync(batches, other));
    image_task::watch::stop();
    // other is in the set because the second sync() goes through it. live is missing because c.jpg
    // was written after its removal took effect.
    EXPECT_EQ(batches.named(from), (std::set<std::string>{deleted.string(), other.string()}));
    const auto before = batches.named(0, from);
    EXPECT_FALSE(before.contains(deleted.string()));
}

}  // namespace tesvani
