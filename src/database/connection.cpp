#include "database/connection.h"

#include "database/prepared.h"
#include "database/row_view.h"
#include "database/url.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tesvani::database {

using Clock = std::chrono::steady_clock;

// The statements compiled on one connection, by their text, so that a request runs the
// statements it needs without compiling them again (compiling took a sixth of a list page).
// Only the connection's current borrower touches it.
class StatementCache {
public:
    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() {
        for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.statement);
    }

    struct Entry {
        sqlite3_stmt* statement = nullptr;
        std::shared_ptr<const std::vector<std::string>> names;
        std::uint64_t used = 0;
        bool in_use = false;
    };

    // The idle entry for `sql`, marked in use; none when it is not kept or already running
    // (a statement run again from inside its own row walk).
    Entry* take(std::string_view sql) {
        auto found = entries_.find(sql);
        if (found == entries_.end() || found->second.in_use) return nullptr;
        found->second.in_use = true;
        found->second.used = ++uses_;
        return &found->second;
    }

    // Keeps `statement` for `sql`, marked in use; none when every kept entry is in use and
    // there is no room (the caller then finalizes it itself).
    Entry* keep(std::string_view sql, sqlite3_stmt* statement) {
        if (entries_.size() >= CAPACITY) {
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (!it->second.in_use && (oldest == entries_.end() ||
                                           it->second.used < oldest->second.used)) {
                    oldest = it;
                }
            }
            if (oldest == entries_.end()) return nullptr;
            sqlite3_finalize(oldest->second.statement);
            entries_.erase(oldest);
        }
        auto [it, inserted] = entries_.try_emplace(std::string(sql));
        if (!inserted) return nullptr;
        it->second = Entry{statement, nullptr, ++uses_, true};
        return &it->second;
    }

private:
    // Enough for every statement of the routes a page load uses; statements built around
    // a variable number of values come and go.
    static constexpr std::size_t CAPACITY = 96;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::uint64_t uses_ = 0;
};

struct Handle;

// Copies the log back into the database file on a thread of its own, on its own connection,
// when a commit asks for it: the request that committed does not wait for the file's writes and
// sync, which under other programs' disk load took up to a second after a bulk save. Requests
// made while a copy runs are served by one more copy after it.
class Checkpointer {
public:
    explicit Checkpointer(std::function<utils::Result<std::unique_ptr<Handle>>()> open)
        : open_(std::move(open)) {}
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    ~Checkpointer() { finish(); }

    // Never waits for a copy; the thread starts with the first request.
    void request() {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            pending_ = true;
            if (!thread_.joinable()) {
                thread_ = std::thread([this] { run(); });
                return;
            }
        }
        wake_.notify_one();
    }

    // Held by a commit that starts the log over: the copy under way ends first and none
    // starts meanwhile, so that the restart is not refused for it.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(copying_); }

    // Makes the copy asked for, waits for it and takes no more requests: a close that then
    // empties the log finds no copy in its way.
    void finish() {
        std::thread running;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            running = std::move(thread_);
        }
        wake_.notify_one();
        if (running.joinable()) running.join();
    }

private:
    void run();

    const std::function<utils::Result<std::unique_ptr<Handle>>()> open_;
    // Guards pending_, finished_ and thread_.
    std::mutex mutex_;
    // Held through each copy.
    std::mutex copying_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool finished_ = false;
    std::thread thread_;
};

// What a read-write connection keeps to bound the write-ahead log (see PoolOptions).
struct WalBound {
    Checkpointer* checkpointer = nullptr;
    std::int64_t restart_pages = 0;
    int busy_timeout_ms = 0;
    // After a restart that readers kept from finishing: the log length of the next try, so a
    // reader that never ends costs one short wait per stretch of log, not one per commit.
    std::int64_t next_try = 0;
};

// One open connection and the statements compiled on it, which must be finalized before the
// connection closes. The log bound outlives the connection, whose commit hook points at it.
struct Handle {
    WalBound wal;
    std::unique_ptr<SQLite::Database> db;
    StatementCache statements;
};

namespace {

// Log length at which a commit copies the log back without waiting for anyone, as SQLite's
// own automatic checkpoint does.
constexpr int PASSIVE_PAGES = 1024;
// How long a restart waits for the readers of older snapshots to finish.
constexpr int RESTART_WAIT_MS = 20;
// Pages a writer adds after a restart that did not complete before it tries again.
constexpr int RETRY_PAGES = 64;
// Times the bound past which a log is cut to nothing as it starts over.
constexpr std::int64_t LONG_LOG_BOUNDS = 4;

// Runs after each commit, the write lock released. A passive checkpoint, left to the pool's
// checkpointer, can copy back only what no open snapshot needs, and the log starts over only when no reader uses it: readers
// that overlap without end (list pages during an import) let it grow without bound. A
// restart holds new writes back for a moment while the readers move on to the newest
// snapshot; when they have not in time, the writer tries again a few pages later. A log far
// past the bound (one large transaction) is also cut to nothing, or the first commit after it,
// whatever it wrote, would pay for cutting it back to the size limit; a cut waits for readers
// of the database file too, so when it cannot be had the log only starts over.
int on_commit(void* context, sqlite3* db, const char* name, int pages) {
    auto& bound = *static_cast<WalBound*>(context);
    if (pages < bound.restart_pages || pages < bound.next_try) {
        if (pages >= PASSIVE_PAGES) bound.checkpointer->request();
        return SQLITE_OK;
    }
    const auto held = bound.checkpointer->hold();
    sqlite3_busy_timeout(db, RESTART_WAIT_MS);
    const bool long_log = pages >= LONG_LOG_BOUNDS * bound.restart_pages;
    int rc = sqlite3_wal_checkpoint_v2(db, name, long_log ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                       nullptr, nullptr);
    if (rc != SQLITE_OK && long_log) rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, bound.busy_timeout_ms);
    bound.next_try = rc == SQLITE_OK ? 0 : pages + RETRY_PAGES;
    return SQLITE_OK;
}

}  // namespace

void Checkpointer::run() {
    std::unique_ptr<Handle> handle;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return pending_ || finished_; });
        if (!pending_) break;
        pending_ = false;
        lock.unlock();
        if (!handle) {
            // None when the file cannot be opened now: the next request tries again.
            if (auto opened = open_()) handle = std::move(*opened);
        }
        if (handle) {
            std::lock_guard copy(copying_);
            (void)sqlite3_wal_checkpoint_v2(handle->db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                            nullptr, nullptr);
        }
        lock.lock();
    }
    lock.unlock();
}

class Pool : public std::enable_shared_from_this<Pool> {
public:
    Pool(PoolOptions options, SqliteTarget target)
        : options_(std::move(options)), target_(std::move(target)) {
        if (!target_.read_only && options_.wal_restart_pages > 0) {
            checkpointer_ = std::make_unique<Checkpointer>([this] { return open_one(false); });
        }
    }

    utils::Result<Lease> acquire() {
        auto lease = acquire(true);
        if (!lease) return std::move(lease).error();
        return std::move(**lease);
    }

    // None, without waiting, when `wait` is false and every connection is lent.
    utils::Result<std::optional<Lease>> acquire(bool wait) {
        const auto deadline = Clock::now() + options_.acquire_timeout;
        // Declared before the lock so that stale connections close after it is released.
        std::vector<std::unique_ptr<Handle>> stale;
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
                return std::optional<Lease>(Lease(shared_from_this(), std::move(item.db), item.created));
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
                return std::optional<Lease>(Lease(shared_from_this(), std::move(*opened), Clock::now()));
            }
            if (!wait) return std::optional<Lease>();
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                idle_.empty() && open_count_ >= options_.max_connections) {
                return utils::Error("timed out waiting for a free database connection");
            }
        }
    }

    void give_back(std::unique_ptr<Handle> db, Clock::time_point created) {
        // A connection still inside a transaction (a failed rollback) is not lent again.
        const bool clean = sqlite3_get_autocommit(db->db->getHandle()) != 0;
        std::unique_ptr<Handle> stale;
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

    void finish_checkpoints() {
        if (checkpointer_) checkpointer_->finish();
    }

    utils::Result<void> close() {
        finish_checkpoints();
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

    // `bounded`: with the commit hook that bounds the log, which a connection that never
    // writes does without.
    utils::Result<std::unique_ptr<Handle>> open_one(bool bounded = true) const {
        // A connection serves one borrower at a time, so SQLite's own lock around every call
        // on it (each column read of each row) is left out.
        const int flags = SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX | (target_.read_only
                                                  ? SQLite::OPEN_READONLY
                                                  : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        try {
            const int busy_ms = static_cast<int>(options_.busy_timeout.count());
            auto handle = std::make_unique<Handle>();
            handle->db = std::make_unique<SQLite::Database>(target_.uri, flags, busy_ms);
            if (!options_.on_open.empty()) handle->db->exec(options_.on_open);
            // Set after the PRAGMAs: the hook takes the place of SQLite's automatic checkpoint.
            if (bounded && checkpointer_) {
                handle->wal = WalBound{checkpointer_.get(), options_.wal_restart_pages, busy_ms, 0};
                sqlite3_wal_hook(handle->db->getHandle(), on_commit, &handle->wal);
            }
            return handle;
        } catch (const SQLite::Exception& e) {
            return utils::Error(e.what());
        }
    }

private:
    struct Idle {
        std::unique_ptr<Handle> db;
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
    // Read-write pools that bound the log; its connection closes last, after the idle ones.
    std::unique_ptr<Checkpointer> checkpointer_;
    // Guards idle_, open_count_ (lent + idle + being opened) and closed_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Idle> idle_;
    std::size_t open_count_ = 0;
    bool closed_ = false;
};

namespace {

utils::Error sqlite_error(sqlite3* db) { return utils::Error(sqlite3_errmsg(db)); }

// Binds `params` to ?1, ?2, …; they must outlive the statement's run (bound without copies).
int bind_all(sqlite3_stmt* statement, const Params& params) {
    int index = 1;
    for (const auto& value : params) {
        const int rc = std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, Blob>) {
                    // An empty blob has no data pointer and binds NULL, as it always did.
                    return sqlite3_bind_blob(statement, index, v.data(), static_cast<int>(v.size()),
                                             SQLITE_STATIC);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return sqlite3_bind_text(statement, index, v.c_str(),
                                             static_cast<int>(v.size()), SQLITE_STATIC);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement, index, v);
                } else {
                    return sqlite3_bind_int64(statement, index, v);
                }
            },
            value.variant());
        if (rc != SQLITE_OK) return rc;
        ++index;
    }
    return SQLITE_OK;
}

Value read_column(sqlite3_stmt* statement, int i) {
    switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
            return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, i)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(statement, i));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, i));
            return Value(Blob(bytes, bytes + sqlite3_column_bytes(statement, i)));
        }
        default:
            return Value();
    }
}

bool names_match(sqlite3_stmt* statement, const std::vector<std::string>& names) {
    if (static_cast<int>(names.size()) != sqlite3_column_count(statement)) return false;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const char* name = sqlite3_column_name(statement, i);
        if (name == nullptr || names[i] != name) return false;
    }
    return true;
}

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* statement) {
    auto names = std::make_shared<std::vector<std::string>>();
    const int count = sqlite3_column_count(statement);
    names->reserve(count);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(statement, i);
        names->emplace_back(name ? name : "");
    }
    return names;
}

Row read_row(sqlite3_stmt* statement,
             const std::shared_ptr<const std::vector<std::string>>& names) {
    std::vector<Value> values;
    values.reserve(names->size());
    for (int i = 0; i < static_cast<int>(names->size()); ++i) {
        values.push_back(read_column(statement, i));
    }
    return Row(names, std::move(values));
}

// One statement lent for one run: a kept one is reset and unbound when the run ends (so it
// holds no read transaction between requests), one of its own is finalized.
class Run {
public:
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    Run(Run&& other) noexcept
        : db_(other.db_),
          statement_(std::exchange(other.statement_, nullptr)),
          entry_(other.entry_) {}
    Run& operator=(Run&&) = delete;
    Run(sqlite3* db, sqlite3_stmt* statement, StatementCache::Entry* entry)
        : db_(db), statement_(statement), entry_(entry) {}
    ~Run() {
        if (statement_ == nullptr) return;
        if (entry_ == nullptr) {
            sqlite3_finalize(statement_);
            return;
        }
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        entry_->in_use = false;
    }

    // None for a text without a statement (blank or only a comment).
    sqlite3_stmt* get() const { return statement_; }

    // The column names, shared by the rows of every run while the statement is kept.
    std::shared_ptr<const std::vector<std::string>> names() {
        if (entry_ == nullptr) return column_names(statement_);
        // A schema change recompiles the statement; `SELECT *` may then have other columns.
        if (!entry_->names || !names_match(statement_, *entry_->names)) {
            entry_->names = column_names(statement_);
        }
        return entry_->names;
    }

    // Binds and takes the first step: true on a row, false when done.
    utils::Result<bool> start(const Params& params) {
        if (const int rc = bind_all(statement_, params); rc != SQLITE_OK) return sqlite_error(db_);
        return step();
    }

    utils::Result<bool> step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return sqlite_error(db_);
    }

    // A statement that writes (INSERT ... RETURNING) is stepped to its end after the row the
    // caller read: SQLite runs the commit hook, and so every checkpoint, only on a step that
    // ends; one reset midway commits without them and the log grows without bound.
    utils::Result<void> finish_write() {
        if (sqlite3_stmt_readonly(statement_)) return utils::ok();
        for (;;) {
            auto more = step();
            if (!more) return std::move(more).error();
            if (!*more) return utils::ok();
        }
    }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_;
    StatementCache::Entry* entry_;
};

utils::Result<Run> compile(sqlite3* db, StatementCache* cache,
                                            std::string_view sql) {
    if (cache != nullptr) {
        if (auto* entry = cache->take(sql)) return Run(db, entry->statement, entry);
    }
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      cache ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return sqlite_error(db);
    }
    StatementCache::Entry* entry =
        (cache != nullptr && statement != nullptr) ? cache->keep(sql, statement) : nullptr;
    return Run(db, statement, entry);
}

}  // namespace

utils::Result<std::int64_t> Session::execute(std::string_view sql, const Params& params) {
    sqlite3* db = db_->getHandle();
    auto run = compile(db, statements_, sql);
    if (!run) return std::move(run).error();
    if (run->get() == nullptr) return std::int64_t{0};
    for (auto more = run->start(params);; more = run->step()) {
        if (!more) return std::move(more).error();
        if (!*more) break;
    }
    return static_cast<std::int64_t>(sqlite3_changes(db));
}

void Prepared::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Prepared::Prepared(SQLite::Database* db, sqlite3_stmt* statement)
    : db_(db), statement_(statement) {}
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

namespace {

int bind_cells(sqlite3_stmt* statement, std::span<const Cell> params) {
    int index = 1;
    for (const Cell& cell : params) {
        int rc = SQLITE_OK;
        switch (cell.type) {
            case Cell::Type::Null:
                rc = sqlite3_bind_null(statement, index);
                break;
            case Cell::Type::Integer:
                rc = sqlite3_bind_int64(statement, index, cell.integer_value);
                break;
            case Cell::Type::Real:
                rc = sqlite3_bind_double(statement, index, cell.real_value);
                break;
            case Cell::Type::Text:
                rc = sqlite3_bind_text(statement, index, cell.bytes.data(),
                                       static_cast<int>(cell.bytes.size()), SQLITE_STATIC);
                break;
            case Cell::Type::Blob:
                rc = sqlite3_bind_blob(statement, index, cell.bytes.data(),
                                       static_cast<int>(cell.bytes.size()), SQLITE_STATIC);
                break;
        }
        if (rc != SQLITE_OK) return rc;
        ++index;
    }
    return SQLITE_OK;
}

// One run of a prepared statement with parameters bound by `bind`.
template <typename Bind>
utils::Result<std::int64_t> run_prepared(sqlite3* db, sqlite3_stmt* statement, Bind&& bind) {
    if (statement == nullptr) return std::int64_t{0};
    // The reset reports a failure of the previous run again; that run has been answered.
    (void)sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    int rc = bind(statement);
    if (rc == SQLITE_OK) {
        do {
            rc = sqlite3_step(statement);
        } while (rc == SQLITE_ROW);
    }
    if (rc != SQLITE_DONE) {
        auto failed = sqlite_error(db);
        // The parameters were bound without copies and go with the caller.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return failed;
    }
    sqlite3_clear_bindings(statement);
    return static_cast<std::int64_t>(sqlite3_changes(db));
}

}  // namespace

utils::Result<std::int64_t> Prepared::execute(const Params& params) {
    return run_prepared(db_->getHandle(), statement_.get(),
                        [&](sqlite3_stmt* statement) { return bind_all(statement, params); });
}

utils::Result<std::int64_t> Prepared::execute(std::span<const Cell> params) {
    return run_prepared(db_->getHandle(), statement_.get(),
                        [&](sqlite3_stmt* statement) { return bind_cells(statement, params); });
}

utils::Result<Prepared> prepare(Session& session, std::string_view sql) {
    sqlite3* db = session.raw().getHandle();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return sqlite_error(db);
    }
    return Prepared(&session.raw(), statement);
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
    auto run = compile(db_->getHandle(), statements_, sql);
    if (!run) return std::move(run).error();
    if (run->get() == nullptr) return utils::ok();
    std::shared_ptr<const std::vector<std::string>> names;
    for (auto more = run->start(params);; more = run->step()) {
        if (!more) return std::move(more).error();
        if (!*more) break;
        if (!names) names = run->names();
        if (auto visited = visit(read_row(run->get(), names)); !visited) return visited;
    }
    return utils::ok();
}

std::string_view RowView::as_text(std::size_t i) const {
    const int column = static_cast<int>(i);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

utils::Result<void> Session::for_each_view(std::string_view sql, const Params& params,
                                           const std::function<utils::Result<void>(const RowView&)>& visit) {
    auto run = compile(db_->getHandle(), statements_, sql);
    if (!run) return std::move(run).error();
    if (run->get() == nullptr) return utils::ok();
    std::shared_ptr<const std::vector<std::string>> names;
    std::size_t index = 0;
    for (auto more = run->start(params);; more = run->step()) {
        if (!more) return std::move(more).error();
        if (!*more) break;
        if (!names) names = run->names();
        if (auto visited = visit(RowView(run->get(), *names, index++)); !visited) return visited;
    }
    return utils::ok();
}

utils::Result<std::optional<utils::Error>> Session::query_into(std::string_view sql,
                                                              const Params& params, RowSink& out) {
    // The sink's failure stops the walk and comes back apart from the statement's own.
    std::optional<utils::Error> refused;
    auto walked = for_each_view(sql, params, [&](const RowView& row) -> utils::Result<void> {
        if (auto taken = out.add(row); !taken) {
            refused = std::move(taken).error();
            return utils::Error("the row was refused");
        }
        return utils::ok();
    });
    if (refused) return refused;
    if (!walked) return std::move(walked).error();
    return std::optional<utils::Error>();
}

Cell RowView::at(std::size_t i) const {
    const int column = static_cast<int>(i);
    Cell cell;
    switch (sqlite3_column_type(statement_, column)) {
        case SQLITE_INTEGER:
            cell.type = Cell::Type::Integer;
            cell.integer_value = sqlite3_column_int64(statement_, column);
            break;
        case SQLITE_FLOAT:
            cell.type = Cell::Type::Real;
            cell.real_value = sqlite3_column_double(statement_, column);
            break;
        case SQLITE_TEXT: {
            cell.type = Cell::Type::Text;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
            cell.bytes = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
            break;
        }
        case SQLITE_BLOB: {
            cell.type = Cell::Type::Blob;
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
            cell.bytes = std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
            break;
        }
        default:
            break;
    }
    return cell;
}

utils::Result<Rows> Session::query(std::string_view sql, const Params& params) {
    auto run = compile(db_->getHandle(), statements_, sql);
    if (!run) return std::move(run).error();
    Rows rows;
    if (run->get() == nullptr) return rows;
    // A page's rows without regrowing.
    rows.reserve(32);
    std::shared_ptr<const std::vector<std::string>> names;
    for (auto more = run->start(params);; more = run->step()) {
        if (!more) return std::move(more).error();
        if (!*more) break;
        if (!names) names = run->names();
        rows.push_back(read_row(run->get(), names));
    }
    return rows;
}

utils::Result<std::optional<Row>> Session::query_one(std::string_view sql, const Params& params) {
    auto run = compile(db_->getHandle(), statements_, sql);
    if (!run) return std::move(run).error();
    if (run->get() == nullptr) return std::optional<Row>();
    auto more = run->start(params);
    if (!more) return std::move(more).error();
    if (!*more) return std::optional<Row>();
    auto row = read_row(run->get(), run->names());
    if (auto finished = run->finish_write(); !finished) return std::move(finished).error();
    return std::optional<Row>(std::move(row));
}

utils::Result<std::optional<Value>> Session::query_value(std::string_view sql,
                                                          const Params& params) {
    auto run = compile(db_->getHandle(), statements_, sql);
    if (!run) return std::move(run).error();
    if (run->get() == nullptr) return std::optional<Value>();
    auto more = run->start(params);
    if (!more) return std::move(more).error();
    if (!*more || sqlite3_column_count(run->get()) == 0) return std::optional<Value>();
    auto value = read_column(run->get(), 0);
    if (auto finished = run->finish_write(); !finished) return std::move(finished).error();
    return std::optional<Value>(std::move(value));
}

void Session::release_memory() { (void)sqlite3_db_release_memory(db_->getHandle()); }

std::int64_t Session::last_insert_rowid() const { return db_->getLastInsertRowid(); }

utils::Result<std::optional<ContentVersion>> Session::content_version() {
    if (sqlite3_db_readonly(db_->getHandle(), "main") != 1) return std::optional<ContentVersion>();
    auto version = version_of_others();
    if (!version) return std::move(version).error();
    return std::optional<ContentVersion>(*version);
}

utils::Result<ContentVersion> Session::version_of_others() {
    sqlite3* handle = db_->getHandle();
    // The data version moves only with other connections' commits, this process's or another's.
    // Asked on every cached read: the statement is kept with the others.
    auto run = compile(handle, statements_, "PRAGMA data_version");
    if (!run) return std::move(run).error().context("read the data version");
    auto row = run->start({});
    if (!row || !*row) {
        return utils::Error(fmt::format("read the data version: {}", sqlite3_errmsg(handle)));
    }
    return ContentVersion{db_, opened_, sqlite3_column_int64(run->get(), 0)};
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Handle> handle,
             Clock::time_point created)
    : Session(handle->db.get(), &handle->statements, created),
      pool_(std::move(pool)),
      owned_(std::move(handle)) {}

Lease::Lease(Lease&& other) noexcept
    : Session(std::move(other)), pool_(std::move(other.pool_)), owned_(std::move(other.owned_)) {}

Lease::~Lease() {
    if (owned_ && pool_) pool_->give_back(std::move(owned_), opened_);
}

Transaction::Transaction(Lease lease)
    : Session(&lease.raw(), lease.statements_, lease.opened_), lease_(std::move(lease)) {}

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

utils::Result<std::optional<Lease>> Connection::try_acquire() const { return pool_->acquire(false); }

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

void Connection::finish_checkpoints() const { pool_->finish_checkpoints(); }
utils::Result<void> Connection::close() const { return pool_->close(); }
bool Connection::is_closed() const { return pool_->is_closed(); }
bool Connection::is_read_only() const { return pool_->read_only(); }
std::size_t Connection::size() const { return pool_->size(); }

}  // namespace tesvani::database
