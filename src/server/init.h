#pragma once

#include "utils/error.h"

#include <memory>

// The server's start-up hook and its database connections.
namespace tesvani::server {

struct DatabaseConnectionExt;

namespace init {
//! Opens and migrates the database and the server's read-only pool: the extension of every
//! request. Fails when the database cannot be opened.
utils::Result<std::unique_ptr<DatabaseConnectionExt>> open_database();
}  // namespace init

//! The start-up hook: folder watcher (unless TESVANI_DISABLE_WATCH), configuration load, then
//! the background tasks, detached. Never fails; the failures of its steps are dropped.
void on_init();

}  // namespace tesvani::server
