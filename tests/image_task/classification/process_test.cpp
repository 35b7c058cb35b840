/*
 * Drives the background runs of the place, face and image classification through their start and
 * status functions, against a process-wide database opened on the fixture's library. Each run
 * reports on the "common" channel with a notice of status 0 at its start and 2 at its end, and the
 * fixture collects these as strings. Starts return before the work is done, so the tests poll the
 * flag and the notices, and hold a kind's lock to stop a run at a known point.
 */
#include "image_task/classification/process.h"

#include "database/database.h"
#include "entry/shutdown.h"
#include "event/event.h"
#include "image_task/classification/classification.h"
#include "image_task/classification/locks.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "utils/log_setup.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>

namespace tesvani::image_task::classification::process {
namespace {

class ClassificationProcess : public test::Library {
protected:
    void SetUp() override {
        // The variable must be set before init(), so that the process-wide database is the one
        // this fixture seeds and queries.
        url_.emplace("TESVANI_DATABASE_URL", db_.url(true));
        ASSERT_TRUE(database::init());
        event::set_websocket_sink([this](std::string_view name, const nlohmann::json& payload) {
            if (name != "common") return;
            std::lock_guard hold(mutex_);
            events_.push_back(payload.dump());
        });
    }
    void TearDown() override {
        // The sink captures this fixture, so it is taken away before the fixture's members go.
        event::set_websocket_sink({});
        ASSERT_TRUE(database::database_close());
        url_.reset();
    }
    std::vector<std::string> events() {
        // Returns a copy, so callers compare without holding the lock. The mutex is not recursive:
        // calling this while holding mutex_ would deadlock.
        std::lock_guard hold(mutex_);
        return events_;
    }
    static std::string notice(const char* name, int status) {
        // nlohmann::json keeps object keys sorted, so equal notices dump to equal strings whatever
        // order their fields were given in.
        return nlohmann::json{{"name", name}, {"status", status}, {"progress", {0, 0}}}.dump();
    }

    std::optional<test::ScopedEnv> url_;
    std::mutex mutex_;
    std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(ClassificationProcess, TwoQuickStartsRunOnce) {
    struct Case {
        const char* name;
        std::mutex& (*lock)();
        void (*start)(bool);
        bool (*status)(std::optional<bool>);
        const char* notice;
    };
    const Case cases[] = {
        {"geo", locks::geo, run_geo, geo_status, "common_event_group_geo"},
        {"face", locks::face, run_face, face_status, "common_event_group_face"},
        {"image", locks::image, run_image, image_status, "common_event_group_img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Holding the kind's lock keeps the first run inside its classification.
            std::unique_lock hold(c.lock());
            c.start(false);
            ASSERT_TRUE(c.status(std::nullopt));
            // The flag is already set when the first start returns, so this second start is
            // dropped; otherwise a second pair of notices would follow.
            c.start(false);
        }
        ASSERT_TRUE(test::eventually([&] { return !c.status(std::nullopt); }));
        ASSERT_TRUE(test::eventually([&] { return events().size() == 2; }));
        EXPECT_EQ(events(), (std::vector<std::string>{notice(c.notice, 0), notice(c.notice, 2)}));
        // Taken after the last events() call of the round and released at the end of the loop
        // body, before the next kind starts.
        std::lock_guard hold(mutex_);
        events_.clear();
    }
}

TEST_F(ClassificationProcess, AFailingRunStillEndsWithItsNoticeAndAClearFlag) {
    const auto logs = db_.dir() / "logs";
    ASSERT_TRUE(utils::log::install_file(logs.string()));
    image("a", std::nullopt, std::nullopt, 48.0, 2.0, "A");
    // The trigger refuses any update of an album row, so the run fails after it has begun writing.
    // The count of zero albums below shows that its earlier insert was undone.
    run("CREATE TRIGGER no_recount BEFORE UPDATE ON virtual_directories BEGIN SELECT RAISE(ABORT, 'refused'); END");
    run_geo(false);
    ASSERT_TRUE(test::eventually([&] { return events().size() == 2 && !geo_status(std::nullopt); }));
    // Status 2 means that the run ended, not that it succeeded; the failure itself shows in the
    // log.
    EXPECT_EQ(events(), (std::vector<std::string>{notice("common_event_group_geo", 0),
                                                  notice("common_event_group_geo", 2)}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 0);
    std::ifstream file(logs / "tesvani.log");
    std::string line;
    int failures = 0;
    while (std::getline(file, line)) {
        if (line.find("[ERROR]") != std::string::npos && line.find("位置数据分类任务失败:") != std::string::npos &&
            line.find("refused") != std::string::npos) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
}

TEST_F(ClassificationProcess, ResetRemovesEarlierResultsBeforeTheRun) {
    const auto stale = album("old", 0, "geo", true);
    member(stale, "gone", "geo");
    // The order matters: the run without reset must leave the stale album in place for the run
    // with reset to remove.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        run_geo(reset);
        ASSERT_TRUE(test::eventually([&] { return events().size() == 2 && !geo_status(std::nullopt); }));
        EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {stale}), reset ? 0 : 1);
        std::lock_guard hold(mutex_);
        events_.clear();
    }
}

// The process's shutdown sequence ends a run before the database closes: it waits for the run's
// thread, and the run, stopped before it writes, leaves no album behind.
TEST_F(ClassificationProcess, ShutdownStopsARunAndJoinsItsThread) {
    image("a", std::nullopt, std::nullopt, 48.0, 2.0, "A");
    // Declared outside the locked block on purpose. If an assertion returns early, the lock is
    // released first; the future's destructor then waits for a shutdown that can finish.
    std::future<void> shutdown;
    {
        // Holding the kind's lock keeps the run from its reads until the shutdown has begun.
        std::unique_lock hold(locks::geo());
        run_geo(false);
        ASSERT_TRUE(geo_status(std::nullopt));
        // The shutdown joins the run's thread, which is waiting for the lock held here, so calling
        // it directly would deadlock.
        shutdown = std::async(std::launch::async, [] { entry::shutdown::run(); });
        ASSERT_TRUE(test::eventually([&] {
            // The second condition ends the wait if the shutdown has already returned.
            return cancelled() || shutdown.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
    }
    shutdown.get();
    EXPECT_FALSE(geo_status(std::nullopt));
    EXPECT_EQ(events(), (std::vector<std::string>{notice("common_event_group_geo", 0),
                                                  notice("common_event_group_geo", 2)}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 0);
    // After the sequence a start does nothing; the seam accepts runs again.
    run_geo(false);
    EXPECT_FALSE(geo_status(std::nullopt));
    // Both the refusal of new runs and the closed database outlast this case, so they are undone
    // here; TearDown then has an open database to close.
    reset();
    ASSERT_TRUE(database::init());
}

}  // namespace
}  // namespace tesvani::image_task::classification::process
