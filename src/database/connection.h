#pragma once

#include "database/value.h"
#include "utils/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3_stmt;

namespace SQLite {
class Database;
}

namespace tesvani::database {

class StatementCache;
class RowSink;
class RowView;

//! How a pool opens and keeps its connections.
struct PoolOptions {
    //! "sqlite://" URL with a `mode` query parameter ("rwc" or "ro").
    std::string url;
    std::size_t max_connections = 20;
    std::size_t min_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds busy_timeout{5'000};
    //! Statements run on every new connection before it is lent (per-connection PRAGMAs).
    std::string on_open;
    //! Read-write pools: once a commit leaves the write-ahead log this many pages long, the
    //! committing connection waits briefly for readers to move on and starts the log over,
    //! which open readers alone would never let happen; a shorter log past 1,024 pages is
    //! copied back on a thread of the pool's own. 0: SQLite's own checkpoints only.
    std::int64_t wal_restart_pages = 0;
};

//! What a read-only connection saw of the database at one moment. Two equal values mean that
//! nothing was committed in between; values of different connections never compare equal.
struct ContentVersion {
    const void* connection = nullptr;
    std::chrono::steady_clock::time_point opened;
    std::int64_t data_version = 0;

    bool operator==(const ContentVersion&) const = default;
};

//! One borrowed SQLite connection. Not thread-safe: use it from one thread at a time.
//! Every value reaches SQL as a bound parameter; `sql` holds only constant text.
class Session {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    //! Runs one statement; returns the number of rows it changed.
    utils::Result<std::int64_t> execute(std::string_view sql, const Params& params = {});
    //! Runs a text of several statements without parameters; stops at the first failure.
    utils::Result<void> execute_batch(std::string_view sql);
    //! Runs one statement and returns all its rows.
    utils::Result<Rows> query(std::string_view sql, const Params& params = {});
    //! Runs one statement and hands each row to `out` where it lies, without copying it into
    //! values. A failure of `out` stops the walk and comes back as the inner error, apart from
    //! the statement's own failures.
    utils::Result<std::optional<utils::Error>> query_into(std::string_view sql, const Params& params,
                                                          RowSink& out);
    //! The first row, or none.
    utils::Result<std::optional<Row>> query_one(std::string_view sql, const Params& params = {});
    //! The first column of the first row, or none when there is no row.
    utils::Result<std::optional<Value>> query_value(std::string_view sql,
                                                     const Params& params = {});
    //! Streams the rows to `visit`; an error from `visit` stops the walk and is returned.
    utils::Result<void> for_each(std::string_view sql, const Params& params,
                                 const std::function<utils::Result<void>(const Row&)>& visit);
    //! As `for_each`, each row read in place instead of copied out: for walks over large
    //! columns that only look at them.
    utils::Result<void> for_each_view(std::string_view sql, const Params& params,
                                      const std::function<utils::Result<void>(const RowView&)>& visit);
    //! Frees the memory of the connection's page cache that no statement holds.
    void release_memory();
    //! The rowid of the last successful INSERT on this connection.
    std::int64_t last_insert_rowid() const;
    //! The database's content version as this connection sees it now; none on a connection
    //! that can write, whose own commits would not change it.
    utils::Result<std::optional<ContentVersion>> content_version();
    //! The content version as this connection sees it, read-only or not: it moves with the
    //! commits of every other connection and never with this one's own.
    utils::Result<ContentVersion> version_of_others();
    //! The SQLiteCpp handle, for code inside `database` that needs more than the helpers.
    SQLite::Database& raw() { return *db_; }

protected:
    Session(SQLite::Database* db, StatementCache* statements,
            std::chrono::steady_clock::time_point opened)
        : db_(db), statements_(statements), opened_(opened) {}
    Session(Session&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          statements_(std::exchange(other.statements_, nullptr)),
          opened_(other.opened_) {}
    SQLite::Database* db_;
    // The statements compiled on this connection, kept between requests; owned by the handle.
    StatementCache* statements_;
    // When the connection was opened: a later connection may reuse the handle's address.
    std::chrono::steady_clock::time_point opened_;

    friend class Transaction;
};

class Pool;
struct Handle;

//! A connection lent by a pool; it goes back to the pool when the lease ends.
class Lease : public Session {
public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Handle> handle,
          std::chrono::steady_clock::time_point created);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Handle> owned_;
};

//! An open transaction on one leased connection. Dropped without `commit` it rolls back.
class Transaction : public Session {
public:
    //! Takes the lease and begins; `immediate` takes the write lock at once, so concurrent
    //! writers queue on the busy timeout instead of failing on a lock upgrade.
    static utils::Result<Transaction> begin(Lease lease, bool immediate);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    utils::Result<void> commit();
    utils::Result<void> rollback();

private:
    explicit Transaction(Lease lease);
    Lease lease_;
    bool open_ = true;
};

//! Handle of one connection pool. Copies share the pool; the pool closes when the last
//! handle goes or `close` is called. Safe to use from several threads.
class Connection {
public:
    //! Opens a pool; the first connection is opened at once so that a bad file fails here.
    static utils::Result<Connection> open(PoolOptions options);

    //! Lends one connection, waiting up to the acquire timeout for a free one.
    utils::Result<Lease> acquire() const;
    //! Lends one connection if one is free or can be opened now; none, without waiting, when
    //! every connection is lent.
    utils::Result<std::optional<Lease>> try_acquire() const;
    //! Begins a transaction on a lent connection (IMMEDIATE on a read-write pool).
    utils::Result<Transaction> begin() const;

    //! Runs `body(Session&)` in a transaction: commits when it returns a value, rolls back
    //! when it returns an error.
    template <typename F>
    auto transaction(F&& body) const -> std::invoke_result_t<F, Session&> {
        auto tx = begin();
        if (!tx) return std::move(tx).error();
        auto result = std::forward<F>(body)(static_cast<Session&>(*tx));
        if (!result) return result;
        if (auto committed = tx->commit(); !committed) return std::move(committed).error();
        return result;
    }

    // One-statement helpers: each borrows a connection for the call.
    utils::Result<std::int64_t> execute(std::string_view sql, const Params& params = {}) const;
    utils::Result<void> execute_batch(std::string_view sql) const;
    utils::Result<Rows> query(std::string_view sql, const Params& params = {}) const;
    utils::Result<std::optional<Row>> query_one(std::string_view sql,
                                                const Params& params = {}) const;
    utils::Result<std::optional<Value>> query_value(std::string_view sql,
                                                     const Params& params = {}) const;

    //! Makes the copy of the log back into the database file that a commit asked for, waits
    //! for it and makes no more on the pool's thread (commits still start the log over): so
    //! that a checkpoint run next, which a copy under way would refuse, does its work.
    void finish_checkpoints() const;
    //! Closes the pool: idle connections close now, lent ones when they come back; waits
    //! (up to the acquire timeout) for them. Every later acquire fails. Finishes the checkpoints.
    utils::Result<void> close() const;
    bool is_closed() const;
    bool is_read_only() const;
    //! Whether both handles share one pool.
    bool same_pool(const Connection& other) const { return pool_ == other.pool_; }
    //! Connections open now (lent and idle).
    std::size_t size() const;

private:
    explicit Connection(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

}  // namespace tesvani::database
