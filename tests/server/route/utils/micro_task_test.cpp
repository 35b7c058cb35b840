/*
 * Posts to the micro-task routes over HTTP and checks which hashes and ids end up in the worker
 * queues. The workers are shared objects reached through running(), so the fixture replaces the
 * spawner of two of them with one that stores the thread body and records its task count. A posted
 * hash therefore stays in the queue, where a test can read it, until release() runs the stored
 * bodies on real threads. TearDown releases what is left and resets both spawners, because the
 * next test meets the same worker objects.
 */
#include "server/route/utils/utils_fixture.h"

#include "image_task/micro_task/blur_detect_worker.h"
#include "image_task/micro_task/face_crop_worker.h"
#include "image_task/micro_task/ocr_worker.h"
#include "nn/model_fixtures.h"

#include <filesystem>
#include <mutex>
#include <thread>

namespace tesvani::server::test {
namespace {

namespace micro_task = image_task::micro_task;
using nlohmann::json;

// Micro-task routes with the workers' thread starts held back: each start is recorded with its
// task count and kept until the test lets it run, so a held worker is a busy one.
class UtilsMicroTask : public UtilsApi {
protected:
    void SetUp() override {
        UtilsApi::SetUp();
        // The blur route refuses without a model that loads; the held workers never use it.
        nn::test::load_runtime();
        std::filesystem::create_directories(work_ / "weights");
        std::filesystem::copy_file(nn::test::model_path("blur_detector.onnx"), work_ / "weights" / "blur_detector.onnx");
        for (auto* worker : {&micro_task::ocr_worker::running(), &micro_task::blur_detect_worker::running()}) {
            // The lambda captures this fixture, so it must not outlive it: TearDown replaces it.
            // Returning false tells the worker that no thread was started, and that path records
            // neither a start nor a body.
            worker->set_spawner([this](std::size_t tasks, std::function<void()> body) {
                std::lock_guard hold(mutex_);
                if (refuse_) return false;
                starts_.push_back(tasks);
                held_.push_back(std::move(body));
                return true;
            });
        }
    }
    void TearDown() override {
        // Release comes first: a worker whose body is still held has not stopped, and is_started()
        // would be true in the check below.
        release();
        for (auto* worker : {&micro_task::ocr_worker::running(), &micro_task::blur_detect_worker::running()}) {
            EXPECT_FALSE(worker->is_started());
            worker->set_spawner({});
        }
        UtilsApi::TearDown();
    }
    // Lets the held workers run and waits for them: they drain their queues and stop.
    void release() {
        std::vector<std::function<void()>> bodies;
        {
            // The bodies are moved out under the lock and run without it, since the spawner takes
            // the same mutex.
            std::lock_guard hold(mutex_);
            bodies.swap(held_);
        }
        // Each jthread joins in its destructor, so leaving this scope is the wait for the workers.
        std::vector<std::jthread> running;
        for (auto& body : bodies) running.emplace_back(std::move(body));
    }
    std::vector<std::size_t> starts() {
        std::lock_guard hold(mutex_);
        return starts_;
    }
    static std::vector<std::string> queue() { return micro_task::ocr_worker::running().record().queue; }
    json post(const std::string& route, const json& body) { return call_json("POST", route, body.dump()); }

    // Guards refuse_, starts_ and held_. starts_ is not cleared by release(), so it lists the
    // starts of the whole test.
    std::mutex mutex_;
    bool refuse_ = false;
    std::vector<std::size_t> starts_;
    std::vector<std::function<void()>> held_;
    tesvani::test::ScopedEnv url_{"TESVANI_DATABASE_URL", db_.url(false)};
};

TEST_F(UtilsMicroTask, OnlyLiveImagesWithIdsQueueTheirHashes) {
    const auto a = image("/p/a.jpg", "HA");
    const auto twin = image("/p/twin.jpg", "HA");
    const auto gone = image("/p/gone.jpg", "HG", true);
    const json ok = {{"message", "ok"}};
    for (const json& body : {json::object(), json{{"id", json::array()}}, json{{"id", nullptr}, {"all", false}},
                             json{{"id", {gone}}}, json{{"id", {12345}}}}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/microtask/ocr", body), ok);
        EXPECT_EQ(post("/microtask/blur_detect", body), ok);
    }
    EXPECT_TRUE(starts().empty());
    EXPECT_TRUE(queue().empty());

    // Two images share the hash HA, so two ids give one queue entry and one task.
    EXPECT_EQ(post("/microtask/ocr", {{"id", {a, twin}}}), ok);
    EXPECT_EQ(queue(), std::vector<std::string>{"HA"});
    EXPECT_EQ(starts(), std::vector<std::size_t>{1});

    // A busy worker takes more: no second start.
    EXPECT_EQ(post("/microtask/ocr", {{"all", true}, {"id", {a}}}), ok);
    // With "all" the id list does not narrow the choice, and the hash HG of the deleted image is
    // queued too. HA is already waiting and is not added twice.
    EXPECT_EQ(queue(), (std::vector<std::string>{"HA", "HG"}));
    EXPECT_EQ(starts(), std::vector<std::size_t>{1});

    for (const char* body : {R"({"id": ["1"]})", R"({"all": 1})", R"({"id": 3})", "[]"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/microtask/ocr", body).status, 422);
    }
}

TEST_F(UtilsMicroTask, BlurDetectionWithoutItsModelIsRefusedBeforeAnythingIsQueued) {
    std::filesystem::remove(work_ / "weights" / "blur_detector.onnx");
    const auto a = image("/p/a.jpg", "HA");
    // Even the empty object is refused here, though with the model in place it is answered with
    // ok: the model is checked before the ids matter.
    for (const json& body : {json{{"id", {a}}}, json{{"all", true}}, json::object()}) {
        SCOPED_TRACE(body.dump());
        auto refused = call("POST", "/microtask/blur_detect", body.dump());
        EXPECT_EQ(refused.status, 500);
        EXPECT_NE(refused.body.find("blur detector model (blur_detector.onnx)"), std::string::npos) << refused.body;
    }
    EXPECT_TRUE(starts().empty());
    EXPECT_TRUE(micro_task::blur_detect_worker::running().record().queue.empty());
    // The worker called directly, without the route, refuses as well and leaves its queue empty.
    EXPECT_FALSE(micro_task::blur_detect_worker::run({"HA"}));
    EXPECT_TRUE(micro_task::blur_detect_worker::running().record().queue.empty());
}

TEST_F(UtilsMicroTask, NineHashesStartThreeTasksAndEightOne) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(image("/p/" + std::to_string(i) + ".jpg", "H" + std::to_string(i)));
    post("/microtask/blur_detect", {{"id", std::vector<std::int32_t>(ids.begin(), ids.begin() + 8)}});
    // Draining in between is what makes the second request start a worker; a busy one would take
    // the nine hashes without a new start.
    release();
    post("/microtask/blur_detect", {{"id", ids}});
    EXPECT_EQ(starts(), (std::vector<std::size_t>{1, 3}));
}

TEST_F(UtilsMicroTask, AThreadThatCannotStartTakesItsHashesBack) {
    const auto a = image("/p/a.jpg", "HA");
    {
        std::lock_guard hold(mutex_);
        refuse_ = true;
    }
    auto refused = call("POST", "/microtask/ocr", json{{"id", {a}}}.dump());
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("could not be started"), std::string::npos) << refused.body;
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(micro_task::ocr_worker::running().is_started());
    {
        std::lock_guard hold(mutex_);
        refuse_ = false;
    }
    // The next request starts a worker as if nothing had happened.
    EXPECT_EQ(post("/microtask/ocr", {{"id", {a}}}), (json{{"message", "ok"}}));
    EXPECT_EQ(starts(), std::vector<std::size_t>{1});
}

TEST_F(UtilsMicroTask, FaceCropsAreDroppedWhileCropsArePending) {
    // The fixture gives this worker no spawner of its own, so the ids are put straight into its
    // queue. Requests are still answered with ok, but add nothing to the two pending crops.
    micro_task::face_crop_worker::running().update({41, 42});
    for (const json& body : {json{{"all", true}}, json{{"id", {1, 2}}}, json::object()}) {
        SCOPED_TRACE(body.dump());
        EXPECT_EQ(post("/microtask/face_crop", body), (json{{"message", "ok"}}));
        EXPECT_EQ(micro_task::face_crop_worker::running().record().queue, (std::vector<std::int32_t>{41, 42}));
    }
    // Empty the queue again for the tests that follow.
    while (micro_task::face_crop_worker::running().take()) {
    }
}

}  // namespace
}  // namespace tesvani::server::test
