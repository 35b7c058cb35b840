#pragma once

#include "utils/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace tesvani::database {
class Session;
}

// The progress of the running index pass: how many images it queued for analysis and how many
// remain, the "task_tracking" mark, and the end step. One pass runs at a time; it opens with
// `begin_pass` and ends exactly once, by its last image, by `end_unanalysed`, or not at all when
// the program quits (the mark stays true and the next start resumes it).
namespace tesvani::image_task::status {

//! The counters of the running pass.
struct TaskTracher {
    std::int32_t total = 0;
    std::int32_t retain = 0;
    bool running = false;
    bool operator==(const TaskTracher&) const = default;
};

//! A copy of the counters; none before the first pass of the process.
std::optional<TaskTracher> status();

//! Adds `n` (negative to take a batch back) to `total` and `retain` and sets `running`; nothing
//! before the first pass.
void count(std::int32_t n);

//! Arms the counters with 0, 0, not running, and no file skipped.
void reset();

//! One analysed image. The count drops at once under the lock; the event, and at zero the end
//! of the pass, follow outside it. Calls after the pass ended only drop the count. Any thread.
void take_counter();

//! Writes the key/value row "task_tracking" through the passes' own connection; fails with
//! "connection error" without a database.
utils::Result<void> kv_status(bool value);
//! The same on the caller's connection.
utils::Result<void> kv_status(bool value, database::Session& session);

//! The end step: the final "extract" {alive false, skipped}, the start tracker's counters to 0,
//! "task_tracking" false, the processed marks. Run once per pass by the pass's ending.
utils::Result<void> on_done();

//! Opens a pass: arms the counters. The previous pass must have ended (`wait_idle`).
void begin_pass();

//! Makes the next pass that ends run its grouping step even when it analysed nothing: the
//! automatic groups were emptied and the files are all known. Any thread.
void owe_grouping();

//! Counts one file of the open pass that could not be read and was left out (the caller logs
//! which and why). Any thread.
void skip_file();

//! The files of the open (or last) pass left out so far.
std::int32_t skipped_files();

//! Why a readable file of the pass was passed over.
enum class PassedOver { Small, Format };
//! Files of the open (or last) pass passed over: below the size minimum, of a picture format
//! that is not enabled.
struct PassedOverCounts {
    std::int32_t small = 0;
    std::int32_t format = 0;
};
//! Counts one file of the open pass passed over for `why`. Any thread.
void pass_over(PassedOver why);
//! The counts of the open (or last) pass so far.
PassedOverCounts passed_over();

//! Ends the open pass without analysis (nothing queued, or the pass failed): the end step and
//! the pool close run on a thread of their own. Does nothing when no pass is open or it is
//! already ending.
void end_unanalysed();

//! Whether no pass is open or ending.
bool is_idle();

//! Waits until the open pass has fully ended (end step and pool close done), `stop` is
//! requested or `timeout` passes; true when idle.
bool wait_idle(std::stop_token stop = {},
               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace tesvani::image_task::status
