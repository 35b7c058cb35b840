#pragma once

#include "database/connection.h"
#include "server/error.h"
#include "server/request.h"
#include "utils/error.h"

// The request extension with the server's database connections.
namespace tesvani::server {

//! Attached to every request of the main server. Copies share both pools.
struct DatabaseConnectionExt {
    //! The process-wide read-write pool (a second handle, not a second pool).
    database::Connection read_write;
    //! A read-only pool opened once at server start.
    database::Connection read_only;
};

//! The extension of a request; a 500 error when the server runs without one.
utils::Result<const DatabaseConnectionExt*, error::Error> database_of(const Request& request);

}  // namespace tesvani::server
