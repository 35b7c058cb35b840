#pragma once

#include "server/router.h"

// The route table of /api.
namespace tesvani::server::route {

//! The router of every /api route (paths relative to /api). Built once at start.
Router entry();

}  // namespace tesvani::server::route
