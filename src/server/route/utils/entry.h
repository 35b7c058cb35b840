#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/router.h"

// The utility and maintenance routes under /api/utils.
namespace tesvani::server::route::utils {

//! The router of /api/utils.
Router entry();

}  // namespace tesvani::server::route::utils
