/*
 * Checks how an indexing pass counts down and ends, and what JSON its events carry. The fixture
 * tests open a pass with begin_pass(), set the counter with count(), lower it with take_counter()
 * or close the pass with end_unanalysed(), then wait for idle and compare the recorded events.
 * Counter, events and the stored "task_tracking" mark are shared, so a case has to finish and
 * clear up before the next one starts. The event tests at the end need no fixture and compare the
 * serialised text exactly.
 */
#include "image_task/status.h"

#include "database/items/kv.h"
#include "image_task/event.h"
#include "image_task/index_fixture.h"
#include "utils/env.h"

#include <fmt/core.h>

#include <thread>

namespace tesvani::image_task::status {
namespace {

using Names = std::vector<std::string>;

class ImageTaskStatus : public test::Indexing {
protected:
    // A read that yields no value counts as not tracking, just like a stored value other than JSON
    // true.
    bool tracking() {
        auto value = database::items::kv::get("task_tracking");
        return value && *value == nlohmann::json(true);
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller's own
    // checks still run after a timeout.
    void wait_end() {
        ASSERT_TRUE(wait_idle({}, std::chrono::minutes(2)));
        EXPECT_FALSE(tracking());
    }
};

// After count(3) the takes give [2,3] and [1,3]; the third gives "indexing" in place of [0,3], and
// "end" follows. A pass with nothing left to take goes straight to "end".
TEST_F(ImageTaskStatus, EventSequencesEndEachPassOnce) {
    struct Case {
        const char* name;
        void (*pass)();
        Names events;
    };
    const Case cases[] = {
        {"three images", [] {
             status::count(0);
             status::count(3);
             for (int i = 0; i < 3; ++i) take_counter();
         },
         {"[2,3]", "[1,3]", "indexing", "end"}},
        {"nothing queued", [] { take_counter(); }, {"end"}},
        {"every batch failed and was taken back", [] {
             status::count(5);
             // The counter is back at 0, so the first take below ends the pass and the other four
             // must add no event.
             status::count(-5);
             for (int i = 0; i < 5; ++i) take_counter();
         },
         {"end"}},
        {"counts after the end are dropped", [] {
             status::count(1);
             take_counter();
             take_counter();
             take_counter();
         },
         {"indexing", "end"}},
        {"a failed pass ends once", [] {
             status::count(2);
             // Closes the pass while two images are still open, which skips "indexing"; the
             // repeated call and the late take must stay silent.
             end_unanalysed();
             end_unanalysed();
             take_counter();
         },
         {"end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the stored mark on first, so that the check in wait_end() proves the pass itself
        // turned it off.
        ASSERT_TRUE(kv_status(true));
        begin_pass();
        c.pass();
        wait_end();
        EXPECT_EQ(event_names(), c.events);
        EXPECT_EQ(status(), (TaskTracher{0, 0, false}));
        // Without this the next case would compare its list against this case's events as well.
        clear_events();
    }
}

TEST_F(ImageTaskStatus, DecrementsFromManyThreadsAreAllCountedInOrder) {
    constexpr int threads = 8;
    constexpr int each = 50;
    constexpr int total = threads * each;
    begin_pass();
    status::count(total);
    {
        // The jthreads join when this block closes, so all 400 decrements have returned before
        // wait_end() starts.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([] {
                for (int i = 0; i < each; ++i) take_counter();
            });
        }
    }
    wait_end();
    const auto names = event_names();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(total + 1));
    // i = 0 expects [399,400] and i = 398 expects [1,400]. With "indexing" at index 399 and "end"
    // at 400 that makes 401 events, and a lost or reordered decrement breaks the sequence.
    for (int i = 0; i < total - 1; ++i) {
        EXPECT_EQ(names[static_cast<std::size_t>(i)], fmt::format("[{},{}]", total - 1 - i, total));
    }
    EXPECT_EQ(names[total - 1], "indexing");
    EXPECT_EQ(names[total], "end");
}

TEST_F(ImageTaskStatus, TheFinalEventAndTheEndStepWithoutDatabase) {
    // An earlier case's pass may have skipped files.
    status::reset();
    ASSERT_TRUE(kv_status(true));
    // With the database closed the stored mark cannot be cleared, so on_done() must report failure
    // yet still send the final event and set CURRENT back to 0.
    ASSERT_TRUE(database::database_close());
    utils::env::set("TESVANI_TASK_TRACKER_CURRENT", "4");
    auto done = on_done();
    EXPECT_FALSE(done);
    EXPECT_EQ(events().back().dump(),
              R"({"alive":false,"action":null,"scanning":null,"progress":null,"indexing":null,"skipped":0})");
    EXPECT_EQ(utils::env::get("TESVANI_TASK_TRACKER_CURRENT"), "0");
    EXPECT_EQ(kv_status(false).error().message(), "connection error");
    // Reopens the database, which this test closed itself.
    ASSERT_TRUE(database::init());
}

// dump() is compared as text, so the order of the keys counts too. Only the ended kind carries
// "skipped", which is 0 when no number is given.
TEST(ImageTaskEvent, PayloadsOfTheFourKinds) {
    struct Case {
        event::ExtractEvent event;
        const char* json;
    };
    const Case cases[] = {
        {event::ExtractEvent::working(), R"({"alive":true,"action":null,"scanning":null,"progress":null,"indexing":null})"},
        {event::ExtractEvent::counting(6, 10), R"({"alive":true,"action":null,"scanning":true,"progress":[6,10],"indexing":null})"},
        {event::ExtractEvent::post_index(), R"({"alive":true,"action":null,"scanning":null,"progress":null,"indexing":true})"},
        {event::ExtractEvent::ended(), R"({"alive":false,"action":null,"scanning":null,"progress":null,"indexing":null,"skipped":0})"},
        {event::ExtractEvent::ended(3), R"({"alive":false,"action":null,"scanning":null,"progress":null,"indexing":null,"skipped":3})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.to_json().dump(), c.json);
}

// at() adds "stage" behind all other keys, even behind "skipped"; the payloads in the test above
// have no such key at all.
TEST(ImageTaskEvent, TheStageAtWorkComesLastAndOnlyWhenNamed) {
    struct Case {
        event::ExtractEvent event;
        const char* json;
    };
    const Case cases[] = {
        {event::ExtractEvent::working().at(event::Stage::Scanning),
         R"({"alive":true,"action":null,"scanning":null,"progress":null,"indexing":null,"stage":"scanning"})"},
        {event::ExtractEvent::working().at(event::Stage::Thumbnails),
         R"({"alive":true,"action":null,"scanning":null,"progress":null,"indexing":null,"stage":"thumbnails"})"},
        {event::ExtractEvent::counting(6, 10).at(event::Stage::Analysis),
         R"({"alive":true,"action":null,"scanning":true,"progress":[6,10],"indexing":null,"stage":"analysis"})"},
        {event::ExtractEvent::post_index().at(event::Stage::Grouping),
         R"({"alive":true,"action":null,"scanning":null,"progress":null,"indexing":true,"stage":"grouping"})"},
        {event::ExtractEvent::ended(2).at(event::Stage::Grouping),
         R"({"alive":false,"action":null,"scanning":null,"progress":null,"indexing":null,"skipped":2,"stage":"grouping"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.to_json().dump(), c.json);
}

}  // namespace
}  // namespace tesvani::image_task::status
