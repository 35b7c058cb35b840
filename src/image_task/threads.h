#pragma once

#include <functional>
#include <stop_token>

// The short-lived threads of indexing (pass threads, pool-close and post-index threads, backfill
// scanners), of classification runs and of the desktop helpers (opening files, reaping
// editors). They are kept here instead of being detached so that quitting can stop and join
// them before the database closes.
namespace tesvani::image_task::threads {

//! Starts `body` on a new thread held by the process-wide set; finished threads are reaped on
//! the next call. After `join_all` nothing starts: the body is dropped and false returned.
bool spawn(std::function<void(std::stop_token)> body);

//! Requests every held thread to stop and joins them; later `spawn`s are refused. Must not be
//! called from one of these threads.
void join_all();

//! Whether `join_all` has begun (the process is quitting).
bool is_quitting();

//! Whether every thread started so far has ended: indexing is at rest, with nothing waiting to
//! start a pass (a follow-up pass waits on one of these threads).
bool at_rest();

}  // namespace tesvani::image_task::threads
