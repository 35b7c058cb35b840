#pragma once

#include <optional>
#include <string>
#include <string_view>

// Interactive classification runs: one run per kind at a time, each on its own thread, with a
// start and a done notice under "common".
namespace tesvani::image_task::classification::process {

//! The notice of a run: {"name": ..., "status": 0 | 2, "progress": [0, 0]}.
struct TaskEvent {
    std::string name;
    int status = 0;

    //! Publishes {"name": name, "status": 0, "progress": [0, 0]} under "common".
    static void on_start(std::string_view name);
    //! The same with status 2.
    static void on_done(std::string_view name);
};

//! The running flag of a kind: stores and returns `value` when given, else reads it.
bool geo_status(std::optional<bool> value = std::nullopt);
bool face_status(std::optional<bool> value = std::nullopt);
bool image_status(std::optional<bool> value = std::nullopt);

//! Starts a run of the kind on a new thread unless one is under way (then nothing happens);
//! `reset` first removes the kind's earlier automatic results. Returns at once.
void run_geo(bool reset);
void run_face(bool reset);
void run_image(bool reset);

//! Asks the runs under way to stop at their next cancellation point (see
//! `classification::cancelled`); their threads are joined with the indexing threads
//! (`threads::join_all`), after which a start does nothing.
void stop();
//! Lets runs go on again after `stop` (tests).
void reset();

}  // namespace tesvani::image_task::classification::process
