#pragma once

#include "server/router.h"

// The routes of /api/persons: the record routes on `persons` and the person operations
// (lookup by face vector, cover, preview crop, merge, clean-up, album, batch removal).
namespace tesvani::server::route::persons {

Router entry();

}  // namespace tesvani::server::route::persons
