#pragma once

#include "server/router.h"

// The router of the image library API, mounted under /api/images.
namespace tesvani::server::route::images {

//! The image routes (paths relative to the mount point). Built once at start; holds no state.
Router entry();

}  // namespace tesvani::server::route::images
