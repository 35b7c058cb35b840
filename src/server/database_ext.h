#pragma once

// The request extension with the server's database connections.
namespace tesvani::server {

//! Attached to every request of the main server.
struct DatabaseConnectionExt {};

}  // namespace tesvani::server
