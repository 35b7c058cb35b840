#include "image_task/pool/parallel/direct_cache.h"

#include "support/scoped_affinity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tesvani::image_task::pool::parallel::direct_cache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

//! Waits for `done` to hold, at most 20 s; true when it did.
template <typename F>
bool wait_for(F done) {
    const auto deadline = Clock::now() + 20s;
    while (!done()) {
        // The deadline is looked at only after `done` has failed, so a condition that came true
        // during the last sleep still counts as met.
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A stand-in analysis that records what it saw and can be held at a gate.
struct Recorder {
    std::mutex mutex;
    std::condition_variable opened;
    // The gate starts open, so analyses pass straight through unless a test calls hold() first.
    bool open = true;
    std::vector<std::string> seen;
    // The counters are atomic because scanner threads raise them while the test polls them without
    // taking the mutex.
    std::atomic<int> counted{0};
    std::atomic<int> loads{0};
    std::atomic<int> releases{0};
    //! The model set each analysis was given, in order.
    std::vector<const data_processing::Models*> sets;
    // Read by scanner threads without the mutex, so it has to be set before the first image is
    // sent. Left empty, each analysis ends as Done.
    std::function<utils::Result<data_processing::Outcome>(const FileImage&)> answer;

    // The callbacks capture `this`, so the recorder must live longer than the manager or scanners
    // built from the result. Tests declare it first, which makes it the last to be destroyed.
    Options options(std::size_t scanners) {
        Options o;
        o.scanners = scanners;
        o.load_models = [this] {
            ++loads;
            return data_processing::Models{};
        };
        o.models_released = [this] { ++releases; };
        o.analyse = [this](const FileImage& image, const data_processing::Models& models, Clock::time_point) {
            // Path and model set are noted under one lock, so entry n of `seen` matches entry n of
            // `sets`. They are noted before the gate, which lets a test see that an analysis has
            // begun while it is still held.
            std::unique_lock lock(mutex);
            seen.push_back(image.path);
            sets.push_back(&models);
            // Waiting gives up the mutex, so several scanners can record themselves and stand at
            // the gate together.
            opened.wait(lock, [this] { return open; });
            // Unlocked before answering, so a slow answer does not keep other scanners or paths()
            // waiting.
            lock.unlock();
            return answer ? answer(image) : utils::Result<data_processing::Outcome>(data_processing::Outcome::Done);
        };
        o.count_down = [this] { ++counted; };
        // With these small values a scanner that finds no work ends its thread within
        // milliseconds, which the tests wait for through is_idle().
        o.idle_polls = 3;
        o.poll = 1ms;
        return o;
    }
    void hold() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        // Every held analysis has to go on, so one notification would not be enough.
        opened.notify_all();
    }
    std::vector<std::string> paths() {
        // Returns a copy made under the lock, since scanners may append while the caller compares.
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<const data_processing::Models*> model_sets() {
        std::lock_guard lock(mutex);
        return sets;
    }
};

std::vector<FileImage> batch(std::initializer_list<const char*> paths) {
    std::vector<FileImage> out;
    // The hash is derived from the path, so "a" gets "Ha" and a repeated path repeats its hash.
    for (const char* p : paths) out.push_back({p, std::string("H") + p});
    return out;
}

std::size_t running(const std::vector<std::shared_ptr<Scanner>>& scanners) {
    return std::count_if(scanners.begin(), scanners.end(), [](const auto& s) { return s->state() == TaskState::Running; });
}

TEST(DirectCache, TaskIdsAndCacheOperations) {
    // Separators, dots and colons each become one underscore without merging: "C:\p\x.jpg" turns
    // into "C__p_x_jpg", where the colon and the backslash after it give two.
    EXPECT_EQ(task_id(2, "/a/b.c:d"), "scanner_2_task__a_b_c_d");
    EXPECT_EQ(task_id(0, "C:\\p\\x.jpg"), "scanner_0_task_C__p_x_jpg");

    TaskCache cache;
    cache.push_batch(batch({"a", "b"}));
    cache.push_batch(batch({"c", "a"}));
    // Nothing is merged on the way in: "a" arrives in both batches and stands at both ends of the
    // queue.
    ASSERT_EQ(cache.queue.size(), 4u);
    EXPECT_EQ(cache.queue.front().path, "a");
    EXPECT_EQ(cache.queue.back().path, "a");
    cache.queue.clear();
    cache.backup.emplace("x", FileImage{"x", "Hx"});
    cache.backup.emplace("y", FileImage{"y", "Hy"});
    // Restoring moves the entries: both images reach the queue and the backup ends empty, so a
    // second restore could not queue them twice.
    cache.restore_from_backup();
    EXPECT_TRUE(cache.backup.empty());
    EXPECT_EQ(cache.queue.size(), 2u);
}

TEST(DirectCache, ImagesAreAnalysedInQueueOrderAndEachCountedOnce) {
    Recorder recorder;
    // A single scanner makes the order of analysis predictable; with more, the list of paths could
    // vary between runs.
    TaskManager manager(recorder.options(1));
    EXPECT_EQ(manager.state(), TaskState::NotStarted);
    ASSERT_TRUE(manager.send(batch({"a", "b", "c"})));
    ASSERT_TRUE(manager.send(batch({"d", "a"})));  // queued twice, analysed twice
    EXPECT_EQ(manager.state(), TaskState::Running);
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 5; }));
    EXPECT_EQ(recorder.paths(), (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    ASSERT_TRUE(wait_for([&] { return manager.scanners()[0]->is_idle(); }));  // the idle thread ended
    std::lock_guard lock(manager.cache()->mutex);
    EXPECT_TRUE(manager.cache()->backup.empty());
}

TEST(DirectCache, FailuresTimeoutsAndADyingThreadEachCountOnce) {
    Recorder recorder;
    std::atomic<int> booms{0};
    recorder.answer = [&](const FileImage& image) -> utils::Result<data_processing::Outcome> {
        // An error, a timeout and an exception are the three ways not to finish. The first two
        // leave the thread alive, while the exception ends it.
        if (image.path == "fail") return utils::Error("broken");
        if (image.path == "slow") return data_processing::Outcome::TimedOut;
        if (image.path == "boom") {
            ++booms;
            throw std::runtime_error("model crashed");
        }
        return data_processing::Outcome::Done;
    };
    TaskManager manager(recorder.options(1));
    ASSERT_TRUE(manager.send(batch({"fail", "slow", "boom", "ok"})));
    // "boom" kills its thread twice: it goes back to the queue once, then it is given up.
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 4 && booms == 2; }));
    ASSERT_TRUE(wait_for([&] { return manager.scanners()[0]->is_idle(); }));
    // The second "boom" comes after "ok", so a crashed image rejoins at the back of the queue and
    // does not hold up the others.
    EXPECT_EQ(recorder.paths(), (std::vector<std::string>{"fail", "slow", "boom", "ok", "boom"}));
    // The scanner is not left running: new work wakes it again.
    ASSERT_TRUE(manager.send(batch({"later"})));
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 5; }));
    std::lock_guard lock(manager.cache()->mutex);
    EXPECT_TRUE(manager.cache()->backup.empty());
    EXPECT_TRUE(manager.cache()->queue.empty());
}

// The log carries one record per failed photo: scanner, path, task id and the whole cause.
TEST(DirectCache, AFailedPhotoIsRecordedOnceWithItsScannerAndTaskId) {
    Recorder recorder;
    recorder.answer = [](const FileImage& image) -> utils::Result<data_processing::Outcome> {
        if (image.path == "/p/bad.jpg") return utils::Error("no pixels").context("decode");
        return data_processing::Outcome::Done;
    };
    testing::internal::CaptureStdout();
    {
        TaskManager manager(recorder.options(1));
        // A plain `if` is used because a failed ASSERT would leave the test here, with stdout
        // still captured.
        if (manager.send(batch({"/p/bad.jpg", "/p/good.jpg"}))) {
            EXPECT_TRUE(wait_for([&] { return recorder.counted == 2; }));
        }
        // Stopped before the captured text is read, so that the scanner's output is complete.
        manager.stop();
    }
    const std::string log = testing::internal::GetCapturedStdout();
    // The context stands before the original message, so "no pixels" with the context "decode"
    // reads "decode: no pixels".
    const std::string record = "扫描器 0 处理图片失败 /p/bad.jpg (ID: scanner_0_task__p_bad_jpg) - decode: no pixels";
    const auto first = log.find(record);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(record, first + 1), std::string::npos) << log;
    // The record itself contains the path, so this search starts behind its end; a hit would be a
    // second mention in another form.
    EXPECT_EQ(log.find("/p/bad.jpg", first + record.size()), std::string::npos) << log;
    EXPECT_EQ(log.find("skipped"), std::string::npos) << log;
}

TEST(DirectCache, TheSupervisorWakesAtMostThreeScannersPerCycle) {
    Recorder recorder;
    // Held scanners cannot finish and go idle, so the counts of running ones below stay exact.
    recorder.hold();
    auto options = std::make_shared<const Options>(recorder.options(8));
    auto cache = std::make_shared<TaskCache>();
    std::vector<std::shared_ptr<Scanner>> scanners;
    for (std::size_t i = 0; i < 8; ++i) scanners.push_back(std::make_shared<Scanner>(i, cache, options));
    {
        std::lock_guard lock(cache->mutex);
        cache->push_batch(batch({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    }
    Supervisor supervisor(scanners, cache, Clock::now());
    // A cycle that finds work asks to be called again after 10 ms; with an empty queue the answer
    // is 100 ms, as the next test shows.
    EXPECT_EQ(supervisor.cycle(Clock::now()), 10ms);
    EXPECT_EQ(running(scanners), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(scanners[i]->is_idle());
    supervisor.cycle(Clock::now());
    // Three more scanners are woken and the first three are passed over, as they are already
    // running: 3 + 3 = 6.
    EXPECT_EQ(running(scanners), 6u);
    // The gate opens before the stops, otherwise the scanner threads would still be waiting inside
    // their analyses.
    recorder.release();
    for (auto& s : scanners) s->stop();

    // A lone scanner is woken alone.
    auto one = std::make_shared<Scanner>(0, cache, options);
    Supervisor single({one}, cache, Clock::now());
    {
        std::lock_guard lock(cache->mutex);
        cache->push_batch(batch({"x"}));
    }
    single.cycle(Clock::now());
    ASSERT_TRUE(wait_for([&] { return recorder.counted >= 1; }));
    one->stop();
    EXPECT_EQ(one->state(), TaskState::Stopped);
    // Stopping is final for a scanner object, which is why a manager that runs again needs new
    // ones.
    one->wake_up();  // a stopped scanner stays stopped
    EXPECT_EQ(one->state(), TaskState::Stopped);
}

TEST(DirectCache, LeftBehindImagesAreQueuedAgainAtMostEveryFiveSeconds) {
    Recorder recorder;
    auto options = std::make_shared<const Options>(recorder.options(2));
    auto cache = std::make_shared<TaskCache>();
    std::vector<std::shared_ptr<Scanner>> scanners = {std::make_shared<Scanner>(0, cache, options),
                                                      std::make_shared<Scanner>(1, cache, options)};
    // The entry belongs to scanner 7, which does not exist here, so only the supervisor can bring
    // the image back.
    cache->backup.emplace(task_id(7, "left"), FileImage{"left", "Hleft"});
    const auto start = Clock::now();
    Supervisor supervisor(scanners, cache, start);
    // Times are passed in, so five seconds go by without waiting. One second after the start is
    // too early and the backup stays as it was.
    EXPECT_EQ(supervisor.cycle(start + 1s), 100ms);
    {
        std::lock_guard lock(cache->mutex);
        EXPECT_EQ(cache->backup.size(), 1u);
    }
    // Exactly five seconds is enough: this single cycle queues the image again and wakes a scanner
    // for it.
    supervisor.cycle(start + 5s);
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 1; }));
    EXPECT_EQ(recorder.paths(), std::vector<std::string>{"left"});
    for (auto& s : scanners) s->stop();
}

TEST(DirectCache, StopKeepsTheQueueAndTheNextRunEmptiesIt) {
    Recorder recorder;
    TaskManager manager(recorder.options(2));
    ASSERT_TRUE(manager.send({}));  // an empty batch starts the executor
    EXPECT_EQ(manager.state(), TaskState::Running);
    // Keeping these pointers also keeps the old scanners alive, so a new scanner cannot reuse an
    // address and the comparison at the end means something.
    const auto first = manager.scanners();
    ASSERT_EQ(first.size(), 2u);
    // Running twice changes nothing: the same scanner objects stay in place.
    manager.run();
    EXPECT_EQ(manager.scanners(), first);

    manager.stop();
    EXPECT_EQ(manager.state(), TaskState::Stopped);
    EXPECT_TRUE(manager.scanners().empty());
    {
        std::lock_guard lock(manager.cache()->mutex);
        manager.cache()->push_batch(batch({"kept"}));
    }
    manager.stop();
    EXPECT_EQ(manager.cache()->queue.size(), 1u);
    // Starting clears the queue before any scanner can take from it, so "kept" is dropped without
    // being analysed.
    manager.run();
    EXPECT_EQ(manager.state(), TaskState::Running);
    EXPECT_TRUE(manager.cache()->queue.empty());
    EXPECT_NE(manager.scanners()[0], first[0]);
    EXPECT_TRUE(recorder.paths().empty());
}

TEST(DirectCache, RunningScannersShareOneModelSetAndIdleOnesHoldNone) {
    Recorder recorder;
    auto options = recorder.options(3);
    // At 1 ms a poll this is about 1000 seconds, far beyond the 20 seconds a wait may take, so no
    // scanner ends and gives up the models early.
    options.idle_polls = 1'000'000;  // the scanners stay until stopped
    TaskManager manager(options);
    ASSERT_TRUE(manager.send(batch({"a"})));
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 1; }));
    recorder.hold();
    // A held scanner cannot take a second image, so three images inside an analysis need three
    // scanners; with "a" that makes four recorded paths.
    ASSERT_TRUE(manager.send(batch({"b", "c", "d"})));
    // All three scanners are inside an analysis at once.
    ASSERT_TRUE(wait_for([&] { return recorder.paths().size() == 4; }));
    EXPECT_EQ(recorder.loads, 1);
    const auto sets = recorder.model_sets();
    // The recorder keeps addresses, so equal pointers mean one shared object and not equal copies.
    for (const auto* set : sets) EXPECT_EQ(set, sets[0]);
    EXPECT_TRUE(manager.cache()->models.is_held());
    EXPECT_EQ(recorder.releases, 0);

    recorder.release();
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 4; }));
    manager.stop();
    EXPECT_FALSE(manager.cache()->models.is_held());
    // Three scanners used the set, yet it is released once, after the last of them has let go.
    EXPECT_EQ(recorder.releases, 1);

    // The next run builds a new set.
    ASSERT_TRUE(manager.send(batch({"e"})));
    ASSERT_TRUE(wait_for([&] { return recorder.counted == 5; }));
    EXPECT_EQ(recorder.loads, 2);
    manager.stop();
    EXPECT_EQ(recorder.releases, 2);
}

TEST(DirectCache, ScannersAreBoundedByTheProcessorsTheProgramMayUse) {
    // As under `taskset -c N`: the threads started from here inherit the mask.
    test::ScopedAffinity one(1);
    ASSERT_TRUE(one.applied());
    Recorder recorder;
    // Zero scanners leaves the number to the program, which derives it from the processors it may
    // use.
    TaskManager manager(recorder.options(0));
    manager.run();
    EXPECT_EQ(manager.scanners().size(), 1u);
}

}  // namespace
}  // namespace tesvani::image_task::pool::parallel::direct_cache
