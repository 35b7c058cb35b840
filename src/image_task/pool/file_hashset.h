#pragma once

#include "utils/error.h"

#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The content hashes already analysed or handed to analysis since the last pool close, so that
// one content is queued at most once between two closes.
namespace tesvani::image_task::pool::file_hashset {

//! Adds the hashes of every analysed row read through `read_only`; fails, changing nothing, on a
//! database error.
utils::Result<void> load(const database::Connection& read_only);
//! `load` on a read-only pool of its own.
utils::Result<void> load();
//! Keeps the given hashes not yet in the list, in order, and adds them to it, in one step.
std::vector<std::string> filter(const std::vector<std::string>& hashes);
//! Empties the list.
void clear();

}  // namespace tesvani::image_task::pool::file_hashset
