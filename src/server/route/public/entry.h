#pragma once

#include "server/router.h"

// The public router, mounted at /endpoint on the local server and on every LAN side server:
// shared albums and the public file reads, without login.
namespace tesvani::server::route::public_ {

//! "/album" and "/utils" groups.
Router entry();

}  // namespace tesvani::server::route::public_
