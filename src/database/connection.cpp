#include "database/connection.h"

#include "database/prepared.h"
#include "database/url.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace tesvani::database {

using Clock = std::chrono::steady_clock;

class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(PoolOptions options, SqliteTarget target)
        : options_(std::move(options)), target_(std::move(target)) {}

    utils::Result<Lease> acquire() {
        const auto deadline = Clock::now() + options_.acquire_timeout;
        // Declared before the lock so that stale connections close after it is released.
        std::vector<std::unique_ptr<SQLite::Database>> stale;
        std::unique_lock lock(mutex_);
        while (true) {
            if (closed_) return utils::Error("the database connection pool is closed");
            const auto now = Clock::now();
            while (!idle_.empty()) {
                Idle item = std::move(idle_.back());
                idle_.pop_back();
                if (is_expired(item, now)) {
                    --open_count_;
                    stale.push_back(std::move(item.db));
                    continue;
                }
                lock.unlock();
                return Lease(shared_from_this(), std::move(item.db), item.created);
            }
            if (open_count_ < options_.max_connections) {
                ++open_count_;
                lock.unlock();
                auto opened = open_one();
                if (!opened) {
                    lock.lock();
                    --open_count_;
                    changed_.notify_all();
                    return std::move(opened).error();
                }
                return Lease(shared_from_this(), std::move(*opened), Clock::now());
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                idle_.empty() && open_count_ >= options_.max_connections) {
                return utils::Error("timed out waiting for a free database connection");
            }
        }
    }

    void give_back(std::unique_ptr<SQLite::Database> db, Clock::time_point created) {
        // A connection still inside a transaction (a failed rollback) is not lent again.
        const bool clean = sqlite3_get_autocommit(db->getHandle()) != 0;
        std::unique_ptr<SQLite::Database> stale;
        std::lock_guard lock(mutex_);
        if (closed_ || !clean || Clock::now() - created > options_.max_lifetime) {
            --open_count_;
            stale = std::move(db);
        } else {
            idle_.push_back(Idle{std::move(db), created, Clock::now()});
        }
        // One connection came back: one waiter can have it. Waking every waiter for it made a
        // busy pool spend its time switching threads. A close waits for all of them.
        if (closed_) {
            changed_.notify_all();
        } else {
            changed_.notify_one();
        }
    }

    utils::Result<void> close() {
        std::deque<Idle> idle;
        bool drained = true;
        {
            std::unique_lock lock(mutex_);
            closed_ = true;
            idle.swap(idle_);
            open_count_ -= idle.size();
            changed_.notify_all();
            const auto deadline = Clock::now() + options_.acquire_timeout;
            drained = changed_.wait_until(lock, deadline, [&] { return open_count_ == 0; });
        }
        if (!drained) return utils::Error("timed out waiting for database connections in use");
        return utils::ok();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return open_count_;
    }

    bool read_only() const { return target_.read_only; }

    utils::Result<std::unique_ptr<SQLite::Database>> open_one() const {
        const int flags = SQLite::OPEN_URI | (target_.read_only
                                                  ? SQLite::OPEN_READONLY
                                                  : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        try {
            auto db = std::make_unique<SQLite::Database>(
                target_.uri, flags, static_cast<int>(options_.busy_timeout.count()));
            if (!options_.on_open.empty()) db->exec(options_.on_open);
            return db;
        } catch (const SQLite::Exception& e) {
            return utils::Error(e.what());
        }
    }

private:
    struct Idle {
        std::unique_ptr<SQLite::Database> db;
        Clock::time_point created;
        Clock::time_point since;
    };

    bool is_expired(const Idle& item, Clock::time_point now) const {
        if (now - item.created > options_.max_lifetime) return true;
        return now - item.since > options_.idle_timeout &&
               open_count_ > options_.min_connections;
    }

    const PoolOptions options_;
    const SqliteTarget target_;
    // Guards idle_, open_count_ (lent + idle + being opened) and closed_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Idle> idle_;
    std::size_t open_count_ = 0;
    bool closed_ = false;
};

namespace {

void bind_all(SQLite::Statement& statement, const Params& params) {
    int index = 1;
    for (const auto& value : params) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    statement.bind(index);
                } else if constexpr (std::is_same_v<T, Blob>) {
                    statement.bind(index, v.data(), static_cast<int>(v.size()));
                } else {
                    statement.bind(index, v);
                }
            },
            value.variant());
        ++index;
    }
}

Value read_column(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(column.getInt64()));
        case SQLITE_FLOAT:
            return Value(column.getDouble());
        case SQLITE_TEXT:
            return Value(column.getString());
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
            return Value(Blob(bytes, bytes + column.getBytes()));
        }
        default:
            return Value();
    }
}

std::shared_ptr<const std::vector<std::string>> column_names(const SQLite::Statement& statement) {
    auto names = std::make_shared<std::vector<std::string>>();
    const int count = statement.getColumnCount();
    names->reserve(count);
    for (int i = 0; i < count; ++i) names->emplace_back(statement.getColumnName(i));
    return names;
}

Row read_row(const SQLite::Statement& statement,
             const std::shared_ptr<const std::vector<std::string>>& names) {
    std::vector<Value> values;
    values.reserve(names->size());
    for (int i = 0; i < static_cast<int>(names->size()); ++i) {
        values.push_back(read_column(statement.getColumn(i)));
    }
    return Row(names, std::move(values));
}

}  // namespace

utils::Result<std::int64_t> Session::execute(std::string_view sql, const Params& params) {
    try {
        SQLite::Statement statement(*db_, std::string(sql));
        bind_all(statement, params);
        while (statement.executeStep()) {
        }
        return static_cast<std::int64_t>(sqlite3_changes(db_->getHandle()));
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what());
    }
}

Prepared::Prepared(SQLite::Database* db, std::unique_ptr<SQLite::Statement> statement)
    : db_(db), statement_(std::move(statement)) {}
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

utils::Result<std::int64_t> Prepared::execute(const Params& params) {
    try {
        // The reset reports a failure of the previous run again; that run has been answered.
        (void)statement_->tryReset();
        statement_->clearBindings();
        bind_all(*statement_, params);
        while (statement_->executeStep()) {
        }
        return static_cast<std::int64_t>(sqlite3_changes(db_->getHandle()));
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<Prepared> prepare(Session& session, std::string_view sql) {
    try {
        return Prepared(&session.raw(), std::make_unique<SQLite::Statement>(session.raw(), std::string(sql)));
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<void> Session::execute_batch(std::string_view sql) {
    try {
        db_->exec(std::string(sql));
        return utils::ok();
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<void> Session::for_each(
    std::string_view sql, const Params& params,
    const std::function<utils::Result<void>(const Row&)>& visit) {
    try {
        SQLite::Statement statement(*db_, std::string(sql));
        bind_all(statement, params);
        auto names = column_names(statement);
        while (statement.executeStep()) {
            if (auto visited = visit(read_row(statement, names)); !visited) return visited;
        }
        return utils::ok();
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<Rows> Session::query(std::string_view sql, const Params& params) {
    Rows rows;
    auto walked = for_each(sql, params, [&](const Row& row) -> utils::Result<void> {
        rows.push_back(row);
        return utils::ok();
    });
    if (!walked) return std::move(walked).error();
    return rows;
}

utils::Result<std::optional<Row>> Session::query_one(std::string_view sql, const Params& params) {
    try {
        SQLite::Statement statement(*db_, std::string(sql));
        bind_all(statement, params);
        if (!statement.executeStep()) return std::optional<Row>();
        return std::optional<Row>(read_row(statement, column_names(statement)));
    } catch (const SQLite::Exception& e) {
        return utils::Error(e.what());
    }
}

utils::Result<std::optional<Value>> Session::query_value(std::string_view sql,
                                                          const Params& params) {
    auto row = query_one(sql, params);
    if (!row) return std::move(row).error();
    if (!*row || (*row)->size() == 0) return std::optional<Value>();
    return std::optional<Value>((*row)->at(0));
}

std::int64_t Session::last_insert_rowid() const { return db_->getLastInsertRowid(); }

utils::Result<std::optional<ContentVersion>> Session::content_version() {
    sqlite3* handle = db_->getHandle();
    if (sqlite3_db_readonly(handle, "main") != 1) return std::optional<ContentVersion>();
    // The data version moves only with other connections' commits, this process's or another's.
    // Asked on every cached read, so straight through the C interface.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA data_version", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return utils::Error(fmt::format("read the data version: {}", sqlite3_errmsg(handle)));
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        return utils::Error(fmt::format("read the data version: {}", sqlite3_errmsg(handle)));
    }
    return std::optional<ContentVersion>(
        ContentVersion{db_, opened_, sqlite3_column_int64(statement.get(), 0)});
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<SQLite::Database> db,
             Clock::time_point created)
    : Session(db.get(), created), pool_(std::move(pool)), owned_(std::move(db)) {}

Lease::Lease(Lease&& other) noexcept
    : Session(std::move(other)), pool_(std::move(other.pool_)), owned_(std::move(other.owned_)) {}

Lease::~Lease() {
    if (owned_ && pool_) pool_->give_back(std::move(owned_), opened_);
}

Transaction::Transaction(Lease lease)
    : Session(&lease.raw(), lease.opened_), lease_(std::move(lease)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : Session(std::move(other)),
      lease_(std::move(other.lease_)),
      open_(std::exchange(other.open_, false)) {}

utils::Result<Transaction> Transaction::begin(Lease lease, bool immediate) {
    if (auto begun = lease.execute_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !begun) {
        return std::move(begun).error();
    }
    return Transaction(std::move(lease));
}

Transaction::~Transaction() {
    if (open_ && db_ != nullptr) (void)rollback();
}

utils::Result<void> Transaction::commit() {
    // A failed COMMIT (a busy reader) leaves the transaction open; the destructor rolls back.
    auto committed = execute_batch("COMMIT");
    if (committed) open_ = false;
    return committed;
}

utils::Result<void> Transaction::rollback() {
    open_ = false;
    return execute_batch("ROLLBACK");
}

utils::Result<Connection> Connection::open(PoolOptions options) {
    auto target = sqlite_target(options.url);
    if (!target) return std::move(target).error();
    auto pool = std::make_shared<Pool>(std::move(options), std::move(*target));
    Connection connection(std::move(pool));
    // The first connection proves that the file opens; it stays in the pool.
    if (auto first = connection.acquire(); !first) return std::move(first).error();
    return connection;
}

utils::Result<Lease> Connection::acquire() const { return pool_->acquire(); }

utils::Result<Transaction> Connection::begin() const {
    auto lease = acquire();
    if (!lease) return std::move(lease).error();
    return Transaction::begin(std::move(*lease), !pool_->read_only());
}

utils::Result<std::int64_t> Connection::execute(std::string_view sql, const Params& params) const {
    auto lease = acquire();
    if (!lease) return std::move(lease).error();
    return lease->execute(sql, params);
}

utils::Result<void> Connection::execute_batch(std::string_view sql) const {
    auto lease = acquire();
    if (!lease) return std::move(lease).error();
    return lease->execute_batch(sql);
}

utils::Result<Rows> Connection::query(std::string_view sql, const Params& params) const {
    auto lease = acquire();
    if (!lease) return std::move(lease).error();
    return lease->query(sql, params);
}

utils::Result<std::optional<Row>> Connection::query_one(std::string_view sql,
                                                        const Params& params) const {
    auto lease = acquire();
    if (!lease) return std::move(lease).error();
    return lease->query_one(sql, params);
}

utils::Result<std::optional<Value>> Connection::query_value(std::string_view sql,
                                                             const Params& params) const {
    auto lease = acquire();
    if (!lease) return std::move(lease).error();
    return lease->query_value(sql, params);
}

utils::Result<void> Connection::close() const { return pool_->close(); }
bool Connection::is_closed() const { return pool_->is_closed(); }
bool Connection::is_read_only() const { return pool_->read_only(); }
std::size_t Connection::size() const { return pool_->size(); }

}  // namespace tesvani::database
