#pragma once

#include "database/connection.h"
#include "utils/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The library database of the process: its URL, the one read-write pool held in the cell
// CONNECTION from start-up until the close, read-only pools on demand, close and reset.
namespace tesvani::database {

//! Process-wide SQLite settings; call once in main before any connection opens.
void configure_library();

//! The database URL: TESVANI_DATABASE_URL, else "database.db" in the data directory, with
//! `mode` "rwc" (writable) or "ro". Fails when the text is not a URL.
utils::Result<std::string> get_database_url(bool writable);

//! Pool options of the read-write pool on `url` (20 connections, the start-up PRAGMAs on each,
//! the write-ahead log held to 64 MiB).
PoolOptions read_write_options(std::string url);
//! Pool options of a read-only pool on `url` (10 connections).
PoolOptions read_only_options(std::string url);

//! Opens the read-write pool on `url` and brings the schema up to date (faces rebuild,
//! migrations, column additions, indexes). Fails when the URL is bad, the file cannot be opened
//! or is no database, or a newer version wrote it (the file is then left untouched); repair
//! failures are logged and retried at the next start. Blocks.
utils::Result<Connection> open_library(const std::string& url);

//! Start-up: opens and repairs the database at `get_database_url(true)`, stores the pool in
//! CONNECTION and returns it. Blocks; run it once, before anything serves.
utils::Result<Connection> init();

//! A handle of the stored read-write pool, or none before `init` and after the close.
std::optional<Connection> connection();

//! Waits until `init` has stored the pool or failed, at most `deadline`; then as `connection`.
std::optional<Connection> wait_connection(std::chrono::milliseconds deadline);
//! Ends the waits of `wait_connection` when `init` will not run (the server did not start).
void give_up_connection();

//! As `connection`, but fails with "Database connection is not initialized" when empty.
utils::Result<Connection> writeable();

//! Opens a new read-only pool on every call; the caller owns it and drops it when done.
utils::Result<Connection> readonly();

//! Takes the pool out of CONNECTION, empties the WAL into the file (outcome ignored) and closes
//! the pool. Succeeds at once when no pool is stored. Blocks until lent connections come back.
utils::Result<void> database_close();

//! `database_close` for callers that only wait: every outcome is ignored.
void database_close_blocking();

//! Empties the library tables (the `kv` rows but "tags" stay), rewinds their id counters and
//! compacts the file. Fails with "数据库连接失败" when no pool is stored. Blocks.
utils::Result<void> reset();

//! Empties each of `tables` and rewinds its id counter, one statement after the other without a
//! transaction (statements already run stay applied on a failure). Fails with "数据库连接失败"
//! when no pool is stored. `tables` are the system's own table names. Blocks.
utils::Result<void> reset_table(const std::vector<std::string_view>& tables);

//! Compacts the database file ("VACUUM"). Blocks.
utils::Result<void> optimize(const Connection& connection);

}  // namespace tesvani::database
