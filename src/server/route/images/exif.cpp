#include "server/route/images/exif.h"

#include "database/items/images.h"
#include "server/route/images/items.h"
#include "utils/log.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tesvani::server::route::images {
namespace {

using database::items::images::Image;

// The one writer of metadata into files. Two edits of one file must land in the order their
// rows were committed, so the jobs run one at a time, first in, first out, on a thread of their
// own that owns the files while it writes.
class SerialWriter {
public:
    SerialWriter() : thread_([this] { loop(); }) {}
    SerialWriter(const SerialWriter&) = delete;
    SerialWriter& operator=(const SerialWriter&) = delete;

    //! Queues `job`; after `stop` it is dropped, with a warning.
    void push(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                jobs_.push_back(std::move(job));
                wake_.notify_one();
                return;
            }
        }
        utils::log::warn("tesvani_lib::server::route::images", "exif writer: quitting, a file edit is dropped");
    }

    //! Runs the queued jobs to their end, then joins the thread. Safe to call again.
    void stop() {
        std::lock_guard order(stop_mutex_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception& e) {
                utils::log::error("tesvani_lib::server::route::images", "exif writer: {}", e.what());
            }
        }
    }

    std::mutex stop_mutex_;  // held while the thread is joined
    std::mutex mutex_;  // guards jobs_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Held from reading the rows to queueing the file job, so that the queue order is the commit
// order and the later edit's file job (which saw the earlier commit) runs last.
std::mutex& edit_order() {
    static std::mutex mutex;
    return mutex;
}

SerialWriter& writer() {
    // Never destroyed: it holds a thread, which the shutdown sequence joins.
    static SerialWriter* cell = new SerialWriter;
    return *cell;
}

const database::items::images::Spawn& serial_spawn() {
    static const database::items::images::Spawn spawn = [](std::function<void()> job) {
        writer().push(std::move(job));
    };
    return spawn;
}

}  // namespace

void stop_file_writer() { writer().stop(); }

error::HandlerResult update_exif(const DatabaseConnectionExt* db, ExifConfig body) {
    std::lock_guard order(edit_order());
    auto done = Image::update_exif(db->read_write, std::move(body.id), body.exif,
                                   body.replace_keywords.value_or(false), serial_spawn());
    if (!done) return std::move(done).error();
    return ok_reply();
}

error::HandlerResult clear_exif(const DatabaseConnectionExt* db, IDQuery body) {
    std::lock_guard order(edit_order());
    auto done = Image::clear_exif(db->read_write, std::move(body.id), serial_spawn());
    if (!done) return std::move(done).error();
    return ok_reply();
}

error::HandlerResult update_exif_by_dir_id(const DatabaseConnectionExt* db, ExifConfig body) {
    std::lock_guard order(edit_order());
    auto done = Image::update_exif_by_dir_id(db->read_write, body.id, body.exif,
                                             body.replace_keywords.value_or(false), serial_spawn());
    if (!done) return std::move(done).error();
    return ok_reply();
}

error::HandlerResult clear_exif_by_dir_id(const DatabaseConnectionExt* db, IDQuery body) {
    std::lock_guard order(edit_order());
    auto done = Image::clear_exif_by_dir_id(db->read_write, body.id, serial_spawn());
    if (!done) return std::move(done).error();
    return ok_reply();
}

}  // namespace tesvani::server::route::images
