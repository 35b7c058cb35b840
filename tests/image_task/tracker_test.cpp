/*
 * Checks when an indexing pass may start, which folders the watcher records for it, and how
 * interrupted or repeated requests turn into passes. The tracker lives in three environment
 * variables: a lock flag, CURRENT and LATEST. request() raises LATEST and may unlock, try_take()
 * locks and copies LATEST to CURRENT, and reset_tracker() zeroes both. The later tests drive this
 * through check_and_update(), tick() and request_full_pass(), which can start real background
 * passes, so they wait for quiet before going on.
 */
#include "image_task/tracker.h"

#include "database/items/kv.h"
#include "image_task/scan.h"
#include "image_task/scaner.h"
#include "image_task/index_fixture.h"
#include "image_task/threads.h"
#include "utils/env.h"

#include <atomic>
#include <thread>

namespace tesvani::image_task::tracker {
namespace {

using test::ScopedEnv;

// Sets the three variables (none: unset) for one case.
void put(std::optional<std::string> locked, std::optional<std::string> current, std::optional<std::string> latest) {
    // std::nullopt removes the variable instead of writing an empty text, because the cases tell
    // an unset flag from a set one.
    auto set = [](std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            utils::env::set(name, *value);
        } else {
            utils::env::remove(name);
        }
    };
    set("TESVANI_TASK_TRACKER_LOCKED", locked);
    set("TESVANI_TASK_TRACKER_CURRENT", current);
    set("TESVANI_TASK_TRACKER_LATEST", latest);
}

// Needs no database: the tracker's steps work on the environment alone, and each test begins with
// the variables unset.
class ImageTaskTracker : public ::testing::Test {
protected:
    ScopedEnv locked_{"TESVANI_TASK_TRACKER_LOCKED", std::nullopt};
    ScopedEnv current_{"TESVANI_TASK_TRACKER_CURRENT", std::nullopt};
    ScopedEnv latest_{"TESVANI_TASK_TRACKER_LATEST", std::nullopt};
};

// Each step is run on a given set of variables and judged by the state it leaves. An unset flag
// reads as locked, so a fresh process cannot start until a request unlocks it.
TEST_F(ImageTaskTracker, StepsOnTheThreeVariables) {
    struct Case {
        const char* name;
        std::optional<std::string> locked, current, latest;
        void (*step)();
        State after;
    };
    // From false/0/7 try_take() leaves {true, 7, 7}. A request at 0/0 unlocks and gives LATEST 1,
    // while one at 2/3 under the lock only raises LATEST to 4. "12a" reads as 0, not as 12.
    const Case cases[] = {
        {"a fresh process never starts", std::nullopt, std::nullopt, std::nullopt, [] { EXPECT_FALSE(try_take()); },
         {true, 0, 0}},
        {"an unlocked start takes LATEST", "false", "0", "7", [] { EXPECT_TRUE(try_take()); }, {true, 7, 7}},
        {"a second start does nothing", "true", "7", "7", [] { EXPECT_FALSE(try_take()); }, {true, 7, 7}},
        {"\"0\" and \"no\" are off", "no", "1", "2", [] { EXPECT_TRUE(try_take()); }, {true, 2, 2}},
        {"reset with unlock", "true", "3", "4", [] { reset_tracker(true); }, {false, 0, 0}},
        {"reset at the end of a pass keeps the flag", "true", "3", "4", [] { reset_tracker(false); }, {true, 0, 0}},
        {"a request after a start unlocks", std::nullopt, "0", "0", [] { request(); }, {false, 0, 1}},
        {"a request meanwhile only counts", "true", "2", "3", [] { request(); }, {true, 2, 4}},
        {"a counter that is no number reads 0", "false", "x", "12a", [] { EXPECT_TRUE(try_take()); }, {true, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.locked, c.current, c.latest);
        c.step();
        EXPECT_EQ(state(), c.after);
    }
}

TEST_F(ImageTaskTracker, StartsAndRequestsFromManyThreadsAreEachOneStep) {
    put("false", "0", "0");
    std::atomic<int> started{0};
    {
        // The threads join at the end of this block, so the checks below see all 16 requests.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([&] {
                if (try_take()) ++started;
                request();
            });
        }
    }
    // Exactly one start can win before the first request; requests never get lost.
    EXPECT_GE(started.load(), 1);
    // LATEST went from 0 to 16, one per thread; a read and write that were not one step could lose
    // some. The number of starts has no fixed value, since a request may unlock the tracker and
    // let another thread win.
    EXPECT_EQ(state().latest, 16);
}

TEST(ImageTaskScaner, TargetsAreSortedWithoutDuplicates) {
    scaner::clear();
    scaner::set({"/b", "/a", "/b"});
    EXPECT_EQ(scaner::get(), (std::vector<std::string>{"/a", "/b"}));
    // set() adds to the targets already there and does not replace them, so "/a" and "/b" stay
    // until clear().
    scaner::set({"/0"});
    EXPECT_EQ(scaner::get(), (std::vector<std::string>{"/0", "/a", "/b"}));
    scaner::clear();
    EXPECT_TRUE(scaner::get().empty());
}

// Adds the indexing fixture to the three variables, as these tests also need the folders table,
// stored values and recorded events.
class ImageTaskWatcherRequest : public test::Indexing {
protected:
    ScopedEnv locked_{"TESVANI_TASK_TRACKER_LOCKED", std::nullopt};
    ScopedEnv current_{"TESVANI_TASK_TRACKER_CURRENT", std::nullopt};
    ScopedEnv latest_{"TESVANI_TASK_TRACKER_LATEST", std::nullopt};
};

TEST_F(ImageTaskWatcherRequest, RecordsOnlyFoldersUnderALiveLibraryFolder) {
    run("INSERT INTO folders (name, path, created_at) VALUES ('p', '/p/photos', '2024-01-01T00:00:00Z')");
    // A row with deleted_at set stays in the table but must not claim changes below its path.
    run("INSERT INTO folders (name, path, created_at, deleted_at) VALUES ('o', '/old', '2024-01-01T00:00:00Z', "
        "'2024-01-02T00:00:00Z')");
    struct Case {
        const char* name;
        std::optional<std::string> refresh;
        std::vector<std::string> changed;
        std::vector<std::string> targets;
        State after;
    };
    const Case cases[] = {
        {"refresh off: nothing", std::nullopt, {"/p/photos/2024"}, {}, {true, 0, 0}},
        {"below a library folder", "true", {"/p/photos/2024"}, {"/p/photos/2024"}, {false, 0, 1}},
        {"the library folder itself", "true", {"/p/photos"}, {"/p/photos"}, {false, 0, 1}},
        {"a sibling with the same prefix is not below", "true", {"/p/photos-old/2024"}, {}, {true, 0, 0}},
        {"a soft-deleted folder claims nothing", "true", {"/old/a"}, {}, {true, 0, 0}},
        {"only the claimed ones are recorded", "true", {"/elsewhere", "/p/photos/x"}, {"/p/photos/x"},
         {false, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv refresh("TESVANI_AUTO_REFRESH_INDEX", c.refresh);
        // With the flag unset and both counters at 0, an untouched tracker reads {true, 0, 0} and
        // a single request reads {false, 0, 1}, so the state tells whether a pass was asked for.
        put(std::nullopt, "0", "0");
        scaner::clear();
        // Succeeds even when no folder is recorded; that a change lies outside the library is no
        // error.
        ASSERT_TRUE(check_and_update(c.changed));
        EXPECT_EQ(scaner::get(), c.targets);
        EXPECT_EQ(state(), c.after);
    }
    // The targets outlive the test, so the last case's folder is removed here.
    scaner::clear();
}

// A resume needs both the setting and a stored mark left on. The tick then resets the tracker from
// 5/9 to 0/0 and the start locks it again, which gives {true, 0, 0}; otherwise {true, 5, 9} stays.
TEST_F(ImageTaskWatcherRequest, ResumesAnInterruptedPassOnceWhenAllowed) {
    struct Case {
        const char* name;
        std::optional<std::string> resume;
        bool tracking;
        bool marks;     // _TEMP_INNER_INITED_ set afterwards
        bool unlocks;   // the resume resets the tracker (and its start locks it again)
    };
    const Case cases[] = {
        {"resume on, pass unfinished", "true", true, true, true},
        {"resume on, nothing unfinished", "true", false, true, false},
        {"resume \"0\"", "0", true, false, false},
        {"resume \"no\"", "no", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv resume("TESVANI_AUTO_RESUME_INDEX", c.resume);
        // Unset for every case, so that each one acts like the first tick of a new process.
        ScopedEnv inited("_TEMP_INNER_INITED_", std::nullopt);
        ScopedEnv refresh("TESVANI_AUTO_REFRESH_INDEX", std::nullopt);
        put("true", "5", "9");
        ASSERT_TRUE(database::items::kv::set("task_tracking", c.tracking));
        // Has to come before tick(), which goes by the mark read here and not by the value stored
        // at that later moment.
        read_resume_mark();
        tick();
        // The variable is set whenever resuming is allowed, even if nothing was unfinished; with
        // resuming off it stays unset.
        EXPECT_EQ(utils::env::get("_TEMP_INNER_INITED_").has_value(), c.marks);
        EXPECT_EQ(state(), (c.unlocks ? State{true, 0, 0} : State{true, 5, 9}));
        if (c.unlocks) {
            // The resumed pass (no library folder) ends at once and says so.
            ASSERT_TRUE(test::eventually([] {
                auto tracking = database::items::kv::get("task_tracking");
                return tracking && *tracking == nlohmann::json(false);
            }));
            // The resumed pass must be quite finished before the stored mark and the tracker are
            // set up again below, or its last steps could overwrite them.
            ASSERT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));
        }
        // Never twice in one process.
        ASSERT_TRUE(database::items::kv::set("task_tracking", c.tracking));
        // Same starting point as before the first tick, so a second resume would show as 0/0.
        put("true", "5", "9");
        tick();
        EXPECT_EQ(state(), (State{true, 5, 9}));
    }
}

TEST_F(ImageTaskWatcherRequest, APassBegunBeforeTheFirstTickIsNoInterruptedOne) {
    // The previous run ended cleanly; a folder added at once begins a pass, which sets the stored
    // mark before the first tick looks at it.
    ScopedEnv resume("TESVANI_AUTO_RESUME_INDEX", "true");
    ScopedEnv inited("_TEMP_INNER_INITED_", std::nullopt);
    ScopedEnv refresh("TESVANI_AUTO_REFRESH_INDEX", std::nullopt);
    ASSERT_TRUE(database::items::kv::set("task_tracking", false));
    // Reads the mark while it is still false. Read after kv_status(true), the pass begun below
    // would look like one left over from an earlier run.
    read_resume_mark();
    // What the folder's pass does as it starts.
    ASSERT_TRUE(status::kv_status(true));
    status::begin_pass();
    // One image that is never taken keeps the pass open across the tick.
    status::count(1);
    put("true", "3", "3");
    tick();
    EXPECT_TRUE(utils::env::get("_TEMP_INNER_INITED_").has_value());
    EXPECT_EQ(state(), (State{true, 3, 3})) << "no second pass over the whole library";
    // Closes the pass held open above; the single "end" counted afterwards shows that no second
    // pass ran.
    status::end_unanalysed();
    ASSERT_TRUE(status::wait_idle({}, std::chrono::minutes(2)));
    ASSERT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));
    EXPECT_EQ(count_of(event_names(), "end"), 1u);
}

// A full pass starts at once when idle. Asked for during a pass, it is remembered, and repeated
// requests merge into one follow-up.
TEST_F(ImageTaskWatcherRequest, AFullPassAskedDuringAPassFollowsItOnce) {
    auto ends = [&] { return count_of(event_names(), "end"); };
    // Idle: the tracker left locked by the last pass is cleared and the pass takes it.
    put("true", "5", "9");
    request_full_pass();
    EXPECT_EQ(state(), (State{true, 0, 0}));
    ASSERT_TRUE(test::eventually([&] { return ends() == 1; }));
    ASSERT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));

    // A pass with an image left: asked three times, the tracker stays as that pass holds it.
    clear_events();
    status::begin_pass();
    // Keeps the pass running until end_unanalysed(), so the three requests are sure to arrive in
    // the middle of it.
    status::count(1);
    put("true", "3", "3");
    for (int i = 0; i < 3; ++i) request_full_pass();
    EXPECT_EQ(state(), (State{true, 3, 3}));
    EXPECT_EQ(ends(), 0u);

    // Once it ends, exactly one pass follows.
    status::end_unanalysed();
    // Two ends: the held pass and the one that follows it.
    ASSERT_TRUE(test::eventually([&] { return ends() == 2; }));
    ASSERT_TRUE(status::wait_idle({}, std::chrono::minutes(2)));
    // At rest: no thread is left that could start another pass.
    ASSERT_TRUE(test::eventually([] { return threads::at_rest(); }));
    ASSERT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));
    EXPECT_EQ(ends(), 2u) << "one follow-up, however often asked";
    EXPECT_EQ(state(), (State{true, 0, 0}));
}

}  // namespace
}  // namespace tesvani::image_task::tracker
