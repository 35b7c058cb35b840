/*
 * Runs a classification on a thread of its own and sends a notice when it starts and when it ends.
 * start() claims the kind's flag and spawns body(), which resets the earlier results if asked and
 * then classifies. The flag is claimed before the thread exists; body() releases it, or start()
 * does when no thread could be started. Most of what differs between the kinds sits in the Kind
 * constants, so one path serves all three.
 */
#include "image_task/classification/process.h"

#include "database/connection.h"
#include "database/database.h"
#include "event/event.h"
#include "image_task/classification/classification.h"
#include "image_task/classification/reset.h"
#include "image_task/threads.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stop_token>

namespace tesvani::image_task::classification::process {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::classification::process";

//! One kind's running flag; `mutex_` guards `running_`.
class Flag {
public:
    bool get() {
        std::lock_guard hold(mutex_);
        return running_;
    }
    bool set(bool value) {
        std::lock_guard hold(mutex_);
        running_ = value;
        return value;
    }
    //! Sets the flag and returns true when it was clear; one step, so two starts cannot both pass.
    bool try_start() {
        std::lock_guard hold(mutex_);
        if (running_) return false;
        running_ = true;
        return true;
    }

private:
    std::mutex mutex_;
    bool running_ = false;
};

Flag& GEO_PROCESS() {
    static Flag flag;
    return flag;
}
Flag& FACE_PROCESS() {
    static Flag flag;
    return flag;
}
Flag& IMAGE_PROCESS() {
    static Flag flag;
    return flag;
}

struct Kind {
    Flag& (*flag)();
    std::string_view notice;
    utils::Result<void> (*reset)(database::Session&);
    // The empty parameter list selects the overloads of classification_geo() and
    // classification_images() that open the database themselves.
    utils::Result<void> (*classify)();
    std::string_view failure;
};

const Kind GEO{GEO_PROCESS, "common_event_group_geo", reset::geo_index, classification_geo, "位置数据分类任务失败:"};
const Kind FACE{FACE_PROCESS, "common_event_group_face", reset::face_index, classification_face,
                "人脸数据分类任务失败:"};
const Kind IMAGE{IMAGE_PROCESS, "common_event_group_img", reset::image_index, classification_images,
                 "图片数据分类任务失败:"};

void publish(std::string_view name, int status) {
    nlohmann::ordered_json payload;
    payload["name"] = name;
    payload["status"] = status;
    payload["progress"] = {0, 0};
    event::send("common", payload);
}

void body(const Kind& kind, bool reset) {
    // The flag is cleared however the run ends, so later starts are accepted.
    struct Clear {
        const Kind& kind;
        // Runs after the done notice, so the flag is still set while that notice goes out.
        ~Clear() { kind.flag().set(false); }
    } clear{kind};
    TaskEvent::on_start(kind.notice);
    if (reset && !cancelled()) {
        // A failed reset is not fatal: the classification runs on what remains.
        if (auto pool = database::writeable()) {
            // The lease ends with this statement, before classify() needs a connection of its own.
            if (auto lease = pool->acquire()) (void)kind.reset(*lease);
        }
    }
    // Called even after a stop; the geo and image runs then return a cancellation error, which is
    // logged like other failures.
    if (auto done = kind.classify(); !done) {
        utils::log::error(LOG_TARGET, "{}{}", kind.failure, done.error().describe());
    }
    TaskEvent::on_done(kind.notice);
}

void start(const Kind& kind, bool reset) {
    if (!kind.flag().try_start()) {
        if (&kind == &FACE) utils::log::info(LOG_TARGET, "人脸数据分类任务正在进行中");
        return;
    }
    // Held with the indexing threads, which the shutdown sequence joins; refused once it has.
    try {
        // kind can be captured by reference because the Kind constants live as long as the
        // program.
        if (threads::spawn([&kind, reset](std::stop_token) { body(kind, reset); })) return;
    } catch (const std::system_error& error) {
        utils::log::error(LOG_TARGET, "{}{}", kind.failure, error.what());
    }
    // Reached when no thread was started, so no body() will clear the flag.
    kind.flag().set(false);
}

}  // namespace

void TaskEvent::on_start(std::string_view name) { publish(name, 0); }
void TaskEvent::on_done(std::string_view name) { publish(name, 2); }

// Writing a flag neither starts nor stops a run.
bool geo_status(std::optional<bool> value) { return value ? GEO_PROCESS().set(*value) : GEO_PROCESS().get(); }
bool face_status(std::optional<bool> value) { return value ? FACE_PROCESS().set(*value) : FACE_PROCESS().get(); }
bool image_status(std::optional<bool> value) {
    return value ? IMAGE_PROCESS().set(*value) : IMAGE_PROCESS().get();
}

void run_geo(bool reset) { start(GEO, reset); }
void run_face(bool reset) { start(FACE, reset); }
void run_image(bool reset) { start(IMAGE, reset); }

// Takes no kind: geo, face and image runs are asked to stop together.
void stop() { cancel(true); }
void reset() { cancel(false); }

}  // namespace tesvani::image_task::classification::process
