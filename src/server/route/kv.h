#pragma once

#include "server/router.h"

// The key/value settings routes under /api/kv.
namespace tesvani::server::route::kv {

//! The resource's routes plus "/key/:key".
Router entry();

}  // namespace tesvani::server::route::kv
