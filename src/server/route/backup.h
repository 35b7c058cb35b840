#pragma once

#include "server/error.h"
#include "server/request.h"

// The backup routes and the token probe: fixed {"message":"ok"} answers.
namespace tesvani::server::route {

namespace backup {
//! GET /api/backup.
error::HandlerResult backup(Request& request);
//! GET /api/backup/to/disk.
error::HandlerResult backup_to_disk(Request& request);
}  // namespace backup

//! GET /api/authorized: answers once the token check let the request through.
error::HandlerResult authorized(Request& request);

//! The reply {"message":"ok"} of routes that only act.
Reply ok();

}  // namespace tesvani::server::route
