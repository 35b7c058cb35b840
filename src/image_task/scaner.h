#pragma once

#include <stop_token>
#include <string>
#include <vector>

// The scan targets recorded by the folder watcher and the body of a pass thread.
namespace tesvani::image_task::scaner {

//! A copy of the recorded targets.
std::vector<std::string> get();
//! Appends `paths`, then sorts the list by bytes and drops duplicates.
void set(const std::vector<std::string>& paths);
//! Empties the list.
void clear();

//! The pass thread: the recorded targets (plus, with `all`, the path of every `folders` row) go
//! to preprocessing as one list; then the targets taken are removed, keeping those recorded
//! meanwhile. Blocks on one database read.
void run(bool all);

}  // namespace tesvani::image_task::scaner
