#pragma once

#include "server/router.h"

// The routes of /api/faces: the record routes on `faces`, the photo of a face, the recount and
// the moves of faces between persons.
namespace tesvani::server::route::faces {

Router entry();

}  // namespace tesvani::server::route::faces
