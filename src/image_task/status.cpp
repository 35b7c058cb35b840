/*
 * Counts down the images of a pass and carries the pass through its end. begin_pass opens it,
 * count adds work and take_counter takes one image off. The call that finds nothing left while the
 * pass is counting starts the ending on another thread, which runs either the follow-up stage or
 * on_done directly, closes the pool and marks the pass idle. One Tracker holds the counters and
 * the phase under a single lock, and its tickets keep events in the order of the counts. Without
 * begin_pass a countdown reaches zero but ends nothing.
 */
#include "image_task/status.h"

#include "database/connection.h"
#include "database/database.h"
#include "database/items/images.h"
#include "database/items/kv.h"
#include "image_task/event.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/pool/pool.h"
#include "image_task/post_index.h"
#include "image_task/threads.h"
#include "image_task/tracker.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <malloc.h>

namespace tesvani::image_task::status {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::image_task::status";
// How long on_done waits for the processed update before the pass goes on without it.
constexpr auto UPDATE_PROCESSED_LIMIT = std::chrono::seconds(30);

// begin moves to Counting, take or start_ending to Ending, and mark_idle back to Idle. Leaving
// Counting happens under the counter lock, so a pass gets one ending.
enum class Phase { Idle, Counting, Ending };

// The counters, the phase of the pass, and the order of the events: a caller takes a ticket
// under the counter lock and sends in ticket order after releasing it, so events leave in the
// order of the counts they report while no count waits for a send.
class Tracker {
public:
    std::optional<TaskTracher> get() const {
        std::lock_guard hold(mutex_);
        return counters_;
    }

    // Does nothing before the first arm or begin, when there are no counters to add to.
    void count(std::int32_t n) {
        std::lock_guard hold(mutex_);
        if (!counters_) return;
        // Added as unsigned so that an overflow wraps instead of being undefined. A negative n
        // still subtracts: 10 with -3 gives 7.
        counters_->total = static_cast<std::int32_t>(static_cast<std::uint32_t>(counters_->total) +
                                                     static_cast<std::uint32_t>(n));
        counters_->retain = static_cast<std::int32_t>(static_cast<std::uint32_t>(counters_->retain) +
                                                      static_cast<std::uint32_t>(n));
        counters_->running = true;
    }

    // Clears the counts but leaves the phase alone, so it neither opens a pass nor ends one.
    void arm() {
        std::lock_guard hold(mutex_);
        counters_ = TaskTracher{};
        skipped_ = 0;
        passed_over_ = {};
    }

    // Opens a pass. The grouping debt is kept, so one noted before the pass still counts for it,
    // and ticket numbers run on because served_ does too.
    void begin() {
        std::lock_guard hold(mutex_);
        counters_ = TaskTracher{};
        phase_ = Phase::Counting;
        skipped_ = 0;
        passed_over_ = {};
    }

    void pass_over(PassedOver why) {
        std::lock_guard hold(mutex_);
        // The conditional yields the chosen counter itself, so the increment lands in it.
        ++(why == PassedOver::Small ? passed_over_.small : passed_over_.format);
    }

    PassedOverCounts passed_over() const {
        std::lock_guard hold(mutex_);
        return passed_over_;
    }

    void skip() {
        std::lock_guard hold(mutex_);
        ++skipped_;
    }

    void owe_grouping() {
        std::lock_guard hold(mutex_);
        grouping_owed_ = true;
    }

    std::int32_t skipped() const {
        std::lock_guard hold(mutex_);
        return skipped_;
    }

    // Unarmed and Late carry no valid ticket and must not go through in_turn; the other three hold
    // one that has to be served.
    enum class Step { Unarmed, Progress, EndEmpty, EndAnalysed, Late };
    struct Taken {
        Step step;
        TaskTracher after;
        std::uint64_t ticket = 0;
    };

    // Takes one image off and decides, under the lock, what the caller has to do. With 3 images
    // counted, the first two calls give Progress with 2 and 1 left, and the third ends the pass.
    Taken take() {
        std::lock_guard hold(mutex_);
        if (!counters_) return {Step::Unarmed, {}};
        // Stops at zero, so a pass with nothing counted can still be ended by a single call.
        if (counters_->retain > 0) --counters_->retain;
        if (counters_->retain > 0) return {Step::Progress, *counters_, next_ticket_++};
        // Saved before the counters are cleared, because the choice of ending below depends on it.
        const std::int32_t total = counters_->total;
        *counters_ = TaskTracher{};
        // Another caller has already begun the ending, or no pass was opened; a second ending must
        // not start.
        if (phase_ != Phase::Counting) return {Step::Late, *counters_};
        phase_ = Phase::Ending;
        // With a total of 0, the exchange reads the debt and clears it in one step, so one empty
        // pass pays it.
        const bool group = total != 0 || std::exchange(grouping_owed_, false);
        return {group ? Step::EndAnalysed : Step::EndEmpty, *counters_, next_ticket_++};
    }

    // Moves an open pass to its ending; false when none is open.
    bool start_ending() {
        // Uses the same lock and the same phase test as take, so whichever comes first ends the
        // pass and the other backs off.
        std::lock_guard hold(mutex_);
        if (phase_ != Phase::Counting) return false;
        phase_ = Phase::Ending;
        if (counters_) *counters_ = TaskTracher{};
        return true;
    }

    std::uint64_t ticket() {
        std::lock_guard hold(mutex_);
        return next_ticket_++;
    }

    // Waits until the earlier tickets are served, then sends: ticket 5 goes out once served_ has
    // reached 5. A ticket that is never brought here would hold up all later ones. `send` runs
    // under send_mutex_, so it must not call in_turn again, and it must not throw, or served_
    // would not advance.
    void in_turn(std::uint64_t ticket, const std::function<void()>& send) {
        std::unique_lock hold(send_mutex_);
        turn_.wait(hold, [&] { return served_ == ticket; });
        send();
        ++served_;
        // Wakes all waiters because they wait for different tickets; waking just one could pick a
        // thread whose turn has not come.
        turn_.notify_all();
    }

    void mark_idle() {
        {
            std::lock_guard hold(mutex_);
            phase_ = Phase::Idle;
        }
        idle_.notify_all();
    }

    bool is_idle() const {
        std::lock_guard hold(mutex_);
        return phase_ == Phase::Idle;
    }

    // True when the pass is idle, false when the timeout or a stop request came first. Without a
    // timeout it waits until one of idle or stop.
    bool wait_idle(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock hold(mutex_);
        auto idle = [&] { return phase_ == Phase::Idle; };
        if (timeout) {
            return idle_.wait_for(hold, stop, *timeout, idle);
        }
        return idle_.wait(hold, stop, idle);
    }

private:
    // guards counters_, phase_, next_ticket_, skipped_ and passed_over_
    mutable std::mutex mutex_;
    // The _any variant, because its waits accept a stop token.
    std::condition_variable_any idle_;
    std::optional<TaskTracher> counters_;
    Phase phase_ = Phase::Idle;
    // Runs ahead of served_ by the number of events still to be sent; the two are equal when none
    // is pending.
    std::uint64_t next_ticket_ = 0;
    // Files of the pass left out because they could not be read.
    std::int32_t skipped_ = 0;
    // Whether the next pass to end runs its grouping step even with nothing analysed.
    bool grouping_owed_ = false;
    // Readable files of the pass left out by the size minimum or the enabled formats.
    PassedOverCounts passed_over_;

    // guards served_
    std::mutex send_mutex_;
    std::condition_variable turn_;
    std::uint64_t served_ = 0;
};

Tracker& TASK_TRACHER() {
    static Tracker tracker;
    return tracker;
}

void close_pool() {
    utils::log::info(LOG_TARGET, "任务池关闭任务开始");
    if (auto closed = pool::close(); !closed) {
        utils::log::error(LOG_TARGET, "关闭任务池失败: {}", closed.error().describe());
    } else {
        utils::log::info(LOG_TARGET, "任务池关闭成功");
    }
}

// The ending of a pass, on a thread of its own so that no caller of `take_counter` waits for
// it. A refused thread means the program quits: the pass stays open and resumes next start.
void finish(bool analysed) {
    auto started = threads::spawn([analysed](std::stop_token stop) {
        if (analysed) {
            // Closes the pool beside the follow-up stage. The jthread joins at the end of this
            // block, so both are finished before memory is handed back and the pass turns idle.
            std::jthread closer(close_pool);
            utils::log::info(LOG_TARGET, "数据采集任务完成!");
            utils::log::info(LOG_TARGET, "启动后续任务线程...");
            post_index::run(stop);
        } else {
            (void)on_done();
            // Comes after on_done here, as there is no long stage to run beside it.
            close_pool();
        }
        // The phase stays Ending, so is_idle remains false and nobody takes the cut pass for a
        // finished one.
        if (stop.stop_requested()) return;
        // The scanners, their models and the pass's caches are gone by now; the allocator keeps
        // what they freed (across one arena per thread) until it is handed back.
        ::malloc_trim(0);
        // Comes last: a waiter may start the next pass at once, and the old pool must be closed by
        // then.
        TASK_TRACHER().mark_idle();
    });
    if (!started) utils::log::warn(LOG_TARGET, "pass end left to the next start: the program is quitting");
}

}  // namespace

std::optional<TaskTracher> status() { return TASK_TRACHER().get(); }

void count(std::int32_t n) { TASK_TRACHER().count(n); }

void reset() { TASK_TRACHER().arm(); }

void begin_pass() { TASK_TRACHER().begin(); }

void skip_file() { TASK_TRACHER().skip(); }

void owe_grouping() { TASK_TRACHER().owe_grouping(); }

std::int32_t skipped_files() { return TASK_TRACHER().skipped(); }

void pass_over(PassedOver why) { TASK_TRACHER().pass_over(why); }

PassedOverCounts passed_over() { return TASK_TRACHER().passed_over(); }

// Called once for each image that is finished with. The counter lock is already released when the
// outcome is handled, so a slow send delays other senders but not the counting.
void take_counter() {
    auto& tracker = TASK_TRACHER();
    const auto taken = tracker.take();
    switch (taken.step) {
        case Tracker::Step::Unarmed:
            utils::log::warn(LOG_TARGET, "TASK_TRACHER 为 None，无法减少计数器");
            break;
        case Tracker::Step::Late:
            utils::log::debug(LOG_TARGET, "the pass has ended; a late count is dropped");
            break;
        case Tracker::Step::Progress:
            tracker.in_turn(taken.ticket, [&] {
                utils::log::info(LOG_TARGET, "任务未完成，继续扫描");
                event::ExtractEvent::counting(taken.after.retain, taken.after.total).at(event::Stage::Analysis).send();
            });
            break;
        case Tracker::Step::EndEmpty:
            // There is only a log line to write, but the ticket has to be used up or later events
            // would wait for it.
            tracker.in_turn(taken.ticket,
                            [] { utils::log::info(LOG_TARGET, "总任务数为0，直接调用 on_done"); });
            finish(false);
            break;
        // The event goes out before the ending starts, so it precedes the events of that stage.
        case Tracker::Step::EndAnalysed:
            tracker.in_turn(taken.ticket,
                            [] { event::ExtractEvent::post_index().at(event::Stage::Grouping).send(); });
            finish(true);
            break;
    }
    utils::log::info(LOG_TARGET, "take_counter 结束");
}

// Ends an open pass without the follow-up stage and without regard to the images left; does
// nothing when no pass is counting.
void end_unanalysed() {
    auto& tracker = TASK_TRACHER();
    if (!tracker.start_ending()) return;
    // After every event already counted.
    tracker.in_turn(tracker.ticket(), [] {});
    finish(false);
}

bool is_idle() { return TASK_TRACHER().is_idle(); }

bool wait_idle(std::stop_token stop, std::optional<std::chrono::milliseconds> timeout) {
    return TASK_TRACHER().wait_idle(stop, timeout);
}

// Borrows a session from the pass's connection and holds the lease until the write has returned.
utils::Result<void> kv_status(bool value) {
    auto conn = pool::common::preprocessing::pass_connection();
    if (!conn) return std::move(conn).error();
    auto lease = conn->acquire();
    if (!lease) return std::move(lease).error();
    return kv_status(value, *lease);
}

// Stores the flag as a JSON boolean under one fixed key, so a new value replaces the former one.
utils::Result<void> kv_status(bool value, database::Session& session) {
    database::items::kv::KV entry{"task_tracking", database::entity::Json::of(nlohmann::json(value)), 0};
    auto stored = database::items::kv::KV::upsert(entry, session);
    if (!stored) return std::move(stored).error();
    return utils::ok();
}

// Announces the end, resets the start tracker, clears the stored running mark and then marks the
// images processed. The only error returned is a missing writable connection, by which time the
// first three steps have been taken; a failed or slow update is logged and still gives ok.
utils::Result<void> on_done() {
    utils::log::info(LOG_TARGET, "on_done 被调用");
    const auto skipped = TASK_TRACHER().skipped();
    if (skipped > 0) utils::log::warn(LOG_TARGET, "{} files of this pass could not be read and were skipped", skipped);
    const auto passed = TASK_TRACHER().passed_over();
    if (passed.small > 0 || passed.format > 0) {
        utils::log::info(LOG_TARGET, "passed over in this pass: {} files below the size minimum, {} of formats not enabled",
                         passed.small, passed.format);
    }
    auto ended = event::ExtractEvent::ended(skipped);
    // Set only above zero, so an event without such files keeps the field's default.
    if (passed.small > 0) ended.skipped_small = passed.small;
    if (passed.format > 0) ended.skipped_format = passed.format;
    ended.send();
    utils::log::info(LOG_TARGET, "ExtractEvent 已发送");
    tracker::reset_tracker(false);
    utils::log::info(LOG_TARGET, "tracker 已重置");
    (void)kv_status(false);
    utils::log::info(LOG_TARGET, "kv_status 已设置为 false");
    utils::log::info(LOG_TARGET, "获取可写数据库连接...");
    auto conn = database::writeable();
    if (!conn) return std::move(conn).error();
    utils::log::info(LOG_TARGET, "可写数据库连接成功，开始更新处理状态");

    // Bounded: a slow update is left to finish on its own thread while the pass ends.
    auto done = std::make_shared<std::promise<utils::Result<void>>>();
    auto outcome = done->get_future();
    // The thread may outlive this call after a timeout, so it holds the promise by shared pointer
    // and its own copy of the connection.
    const bool started = threads::spawn([done, pool = *conn](std::stop_token) {
        done->set_value(database::items::images::Image::update_processed_all(pool));
    });
    // Checked before the wait: with no thread to set the value, the full 30 seconds would pass for
    // nothing.
    if (!started) {
        utils::log::error(LOG_TARGET, "update_processed_all 失败: the program is quitting");
    } else if (outcome.wait_for(UPDATE_PROCESSED_LIMIT) != std::future_status::ready) {
        utils::log::error(LOG_TARGET, "update_processed_all 超时");
    } else if (auto updated = outcome.get(); !updated) {
        utils::log::error(LOG_TARGET, "update_processed_all 失败: {}", updated.error().describe());
    } else {
        utils::log::info(LOG_TARGET, "update_processed_all 成功完成");
    }
    utils::log::info(LOG_TARGET, "on_done 完成");
    return utils::ok();
}

}  // namespace tesvani::image_task::status
