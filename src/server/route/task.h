#pragma once

#include "server/router.h"

// The file-edit task journal routes under /api/task: read, correct, delete and clear.
namespace tesvani::server::route::task {

//! The resource's routes without create, soft delete and restore.
Router entry();

}  // namespace tesvani::server::route::task
