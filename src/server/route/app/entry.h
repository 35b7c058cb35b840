#pragma once

#include "server/router.h"

// The routes under /api/app.
namespace tesvani::server::route::app {

//! The application routes with the desktop bridge under "/tauri".
Router entry();

}  // namespace tesvani::server::route::app
