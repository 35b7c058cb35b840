#include "database/database.h"

#include "database/alter.h"
#include "database/migrate.h"
#include "database/url.h"
#include "migration/migrator.h"
#include "native_bridge/event.h"
#include "utils/dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tesvani::database {
namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::database";

// Set on every read-write connection as it opens, so that no connection of the pool runs
// with other durability or cache settings than the rest.
// A log that started over is cut back to 64 MiB, so one large transaction does not keep
// its size on disk.
constexpr std::string_view CONNECTION_SETTINGS =
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = 16384;"
    "PRAGMA journal_size_limit = 67108864;"
    "PRAGMA mmap_size = 268435456;";

// 64 MiB of 4 KiB pages: past this the writer starts the log over whatever the readers do.
constexpr std::int64_t WAL_RESTART_PAGES = 16384;

constexpr std::string_view READ_SETTINGS =
    "PRAGMA cache_size = 16384;"
    "PRAGMA mmap_size = 268435456;";

constexpr std::string_view SETTINGS_BATCH =
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = 16384;"
    "PRAGMA busy_timeout = 10000;"
    "PRAGMA auto_vacuum = INCREMENTAL;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA wal_checkpoint(TRUNCATE);";

constexpr std::string_view RESET_SCRIPT =
    "DELETE FROM embeddings;"
    "DELETE FROM faces;"
    "DELETE FROM folders;"
    "DELETE FROM images;"
    "DELETE FROM persons;"
    "DELETE FROM virtual_directories;"
    "DELETE FROM virtual_files;"
    "DELETE FROM tasks;"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'embeddings';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'faces';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'folders';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'images';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'persons';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'virtual_directories';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'virtual_files';"
    "UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'tasks';"
    "DELETE FROM kv WHERE key=='tags';"
    "VACUUM;";

// The statements that empty one table; "embeddings" stands for the table's name.
constexpr std::string_view RESET_TABLE_TEMPLATE = R"(
        DELETE FROM embeddings;
        UPDATE SQLITE_SEQUENCE SET seq = 0 WHERE name = 'embeddings';
    )";

bool is_table_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The process-wide read-write pool, from init until the close.
class ConnectionCell {
public:
    std::optional<Connection> get() {
        std::lock_guard lock(mutex_);
        return pool_;
    }
    void store(Connection pool) {
        std::optional<Connection> replaced;
        {
            std::lock_guard lock(mutex_);
            replaced.swap(pool_);
            pool_ = std::move(pool);
            settled_ = true;
        }
        changed_.notify_all();
    }
    // An init that failed: waiters stop waiting for a pool that will not come.
    void give_up() {
        {
            std::lock_guard lock(mutex_);
            settled_ = true;
        }
        changed_.notify_all();
    }
    std::optional<Connection> take() {
        std::optional<Connection> taken;
        std::lock_guard lock(mutex_);
        taken.swap(pool_);
        return taken;
    }
    std::optional<Connection> wait(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, deadline, [&] { return settled_; });
        return pool_;
    }

private:
    // Guards pool_ and settled_; held only to copy, store or take the handle.
    std::mutex mutex_;
    std::optional<Connection> pool_;
    bool settled_ = false;
    std::condition_variable changed_;
};

ConnectionCell& CONNECTION() {
    static ConnectionCell cell;
    return cell;
}

}  // namespace

void configure_library() {
    // Without this every SQLite allocation takes one process-wide mutex to keep memory
    // statistics nobody reads; with many readers at once that lock dominated list requests.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

utils::Result<std::string> get_database_url(bool writable) {
    auto configured = utils::env::get("TESVANI_DATABASE_URL");
    if (configured) return build_database_url(*configured, {}, writable);
    return build_database_url(std::nullopt, utils::dir::data(), writable);
}

PoolOptions read_write_options(std::string url) {
    PoolOptions options;
    options.url = std::move(url);
    options.max_connections = 20;
    options.min_connections = 5;
    // Writers queue on the lock for this long instead of failing with "database is locked".
    options.busy_timeout = std::chrono::milliseconds(10'000);
    options.on_open = std::string(CONNECTION_SETTINGS);
    options.wal_restart_pages = WAL_RESTART_PAGES;
    return options;
}

PoolOptions read_only_options(std::string url) {
    PoolOptions options;
    options.url = std::move(url);
    options.max_connections = 10;
    options.min_connections = 2;
    // List pages are read here: the same page cache and memory map as the writer's connections.
    options.on_open = std::string(READ_SETTINGS);
    return options;
}

utils::Result<Connection> open_library(const std::string& url) {
    auto pool = Connection::open(read_write_options(url));
    if (!pool) return std::move(pool).error();
    // Before anything writes: a file that is not a database, or one of a newer version, stays
    // exactly as it is.
    if (auto known = migration::Migrator::check_known(*pool); !known) return std::move(known).error();

    // WAL keeps every committed transaction across a killed process and lets readers run
    // beside the writer; the mode is stored in the file.
    if (auto wal = pool->execute_batch("PRAGMA journal_mode = WAL;"); !wal) {
        utils::log::warn(LOG_TARGET, "journal mode WAL not set: {}", wal.error().describe());
    }
    if (auto rebuilt = migrate::faces_face_hash_before(*pool); !rebuilt) {
        utils::log::warn(LOG_TARGET, "faces table not rebuilt: {}", rebuilt.error().describe());
    }
    if (auto migrated = migration::Migrator::up(*pool); !migrated) {
        utils::log::error(LOG_TARGET, "migration.error: {}", migrated.error().describe());
    }
    if (auto copied = migrate::faces_face_hash_after(*pool); !copied) {
        utils::log::warn(LOG_TARGET, "faces_backup not copied back: {}",
                         copied.error().describe());
    }
    if (auto altered = alter::alter(*pool); !altered) {
        utils::log::error(LOG_TARGET, "migrate.error: {}", altered.error().describe());
    }
    if (auto lease = pool->acquire(); lease) {
        for (const auto& index : alter::INDEXES) {
            (void)migrate::build_index(index.table, index.column, *lease, index.then);
        }
        for (const auto definition : alter::LIVE_INDEXES) (void)lease->execute_batch(definition);
    }
    (void)migrate::fill_faces_rgba_hash(*pool);
    return pool;
}

utils::Result<Connection> init() {
    auto url = get_database_url(true);
    if (!url) {
        CONNECTION().give_up();
        return std::move(url).error();
    }
    // The library of the data folder must be written beside (journal, new rows): one that cannot
    // be is named with the reason, never replaced by another.
    if (!utils::env::get("TESVANI_DATABASE_URL")) {
        const auto folder = utils::dir::data();
        if (!utils::dir::has_write_permission(folder)) {
            CONNECTION().give_up();
            return utils::Error(fmt::format("the library {} cannot be opened: its folder {} cannot be written",
                                            (folder / "database.db").string(), folder.string()));
        }
    }
    utils::log::info(LOG_TARGET, "{}", *url);
    auto pool = open_library(*url);
    if (!pool) {
        CONNECTION().give_up();
        return std::move(pool).error().context(fmt::format("open the database {}", *url));
    }
    CONNECTION().store(*pool);
    (void)pool->execute_batch(SETTINGS_BATCH);
    return pool;
}

std::optional<Connection> connection() { return CONNECTION().get(); }

std::optional<Connection> wait_connection(std::chrono::milliseconds deadline) {
    return CONNECTION().wait(deadline);
}

void give_up_connection() { CONNECTION().give_up(); }

utils::Result<Connection> writeable() {
    auto pool = CONNECTION().get();
    if (!pool) return utils::Error("Database connection is not initialized");
    return std::move(*pool);
}

utils::Result<Connection> readonly() {
    auto url = get_database_url(false);
    if (!url) return std::move(url).error();
    return Connection::open(read_only_options(std::move(*url)));
}

utils::Result<void> database_close() {
    auto pool = CONNECTION().take();
    if (!pool) return utils::ok();
    // Readers of other pools stay open to the end, so the last close does not remove the
    // log: it is emptied here, waiting for their reads to finish (and first for a copy under
    // way, which would make the cut fail).
    pool->finish_checkpoints();
    (void)pool->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    return pool->close();
}

void database_close_blocking() { (void)database_close(); }

utils::Result<void> reset_table(const std::vector<std::string_view>& tables) {
    auto pool = connection();
    if (!pool) return utils::Error("数据库连接失败");
    std::string script;
    for (const auto table : tables) {
        // Table names cannot be bound; only the system's own identifiers get here.
        if (!is_table_name(table)) return utils::Error(fmt::format("not a table name: {}", table));
        if (!script.empty()) script += ';';
        script += replace_all(std::string(RESET_TABLE_TEMPLATE), "embeddings", table);
    }
    return pool->execute_batch(script);
}

utils::Result<void> optimize(const Connection& connection) {
    return connection.execute_batch("VACUUM;");
}

utils::Result<void> reset() {
    auto pool = connection();
    if (!pool) return utils::Error("数据库连接失败");
    auto emptied = pool->execute_batch(RESET_SCRIPT);
    if (!emptied) return emptied;
    // The webview reloads on this; a failure to queue it does not undo the reset.
    (void)native_bridge::event::send(native_bridge::event::Event{"database_reset"});
    return utils::ok();
}

}  // namespace tesvani::database
