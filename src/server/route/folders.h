#pragma once

#include "server/router.h"
#include "utils/error.h"

#include <functional>
#include <string>
#include <vector>

// The routes of /api/folders: the record routes on the library folders; adding a folder hands it
// to indexing and to the folder watcher; removals, renames and removals by path keep the watcher
// in step.
namespace tesvani::server::route::folders {

//! What the folder routes hand to indexing. An empty step hands nothing over.
struct Indexing {
    //! Queues newly added library folders for a walk that indexes their photos.
    std::function<utils::Result<void>(std::vector<std::string> folders)> queue;
    //! Has the folder watcher follow (true) or drop (false) a folder and everything below it.
    std::function<void(const std::string& path, bool follow)> watch;
};

//! Sets the hand-offs; the indexing subsystem calls it once its threads run.
void set_indexing(Indexing indexing);

Router entry();

}  // namespace tesvani::server::route::folders
