#pragma once

#include "server/router.h"

// The routes of /api/folders: the record routes on the library folders; adding a folder hands it
// to indexing and to the folder watcher; removals, renames and removals by path keep the watcher
// in step.
namespace tesvani::server::route::folders {

Router entry();

}  // namespace tesvani::server::route::folders
