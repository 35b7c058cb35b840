#include "database/connection.h"

#include "database/database.h"
#include "database/prepared.h"
#include "support/temp_database.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace tesvani::database {
namespace {

TEST(DatabaseConnection, ConcurrentWritersAllCommit) {
    test::TempDatabase db;
    constexpr int threads = 8;
    constexpr int per_thread = 40;
    std::atomic<int> failures = 0;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    auto done = db.connection().transaction([&](Session& s) -> utils::Result<void> {
                        auto inserted = s.execute(
                            "INSERT INTO kv (key, value, created_at) VALUES (?, ?, ?)",
                            {std::to_string(t) + ":" + std::to_string(i), "1", "now"});
                        if (!inserted) return std::move(inserted).error();
                        return utils::ok();
                    });
                    if (!done) {
                        ADD_FAILURE() << done.error().describe();
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures, 0);
    auto count = db.connection().query_value("SELECT COUNT(*) FROM kv");
    ASSERT_TRUE(count);
    EXPECT_EQ((*count)->integer(), threads * per_thread);
}

TEST(DatabaseConnection, ValuesAreBoundNotSpliced) {
    test::TempDatabase db;
    const std::string hostile = "x'); DROP TABLE kv; --";
    ASSERT_TRUE(db.connection().execute(
        "INSERT INTO kv (key, value, created_at) VALUES (?, ?, ?)", {hostile, "1", "now"}));
    auto row = db.connection().query_one("SELECT key, value, status FROM kv WHERE key = ?",
                                         {hostile});
    ASSERT_TRUE(row);
    ASSERT_TRUE(*row);
    EXPECT_EQ(*(*row)->find("key")->text(), hostile);
    EXPECT_EQ((*row)->find("status")->integer(), 0);
    EXPECT_EQ((*row)->find("missing"), nullptr);
}

TEST(DatabaseConnection, PreparedStatementRunsOncePerParameterList) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(prepare(*lease, "INSERT INTO no_such_table VALUES (?)"));
    auto insert = prepare(*lease, "INSERT INTO kv (id, key, value, created_at) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->execute({std::int64_t{1}, "a", "1", "now"}).value_or(-1), 1);
    // A failed run (the id is taken) leaves the statement ready for the next list.
    EXPECT_FALSE(insert->execute({std::int64_t{1}, "c", "2", "now"}));
    EXPECT_EQ(insert->execute({std::int64_t{2}, "b", "3", "now"}).value_or(-1), 1);
    auto values = lease->query("SELECT key, value FROM kv ORDER BY key");
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ(*(*values)[0].at(1).text(), "1");
    EXPECT_EQ(*(*values)[1].at(1).text(), "3");
}

TEST(DatabaseConnection, TransactionRollsBackOnErrorOrDrop) {
    test::TempDatabase db;
    auto& pool = db.connection();
    auto failed = pool.transaction([](Session& s) -> utils::Result<void> {
        if (auto r = s.execute("INSERT INTO kv (key, value, created_at) VALUES ('a', '1', 'n')");
            !r) {
            return std::move(r).error();
        }
        return utils::Error("stop");
    });
    EXPECT_FALSE(failed);
    {
        auto tx = pool.begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->execute("INSERT INTO kv (key, value, created_at) VALUES ('b', '1', 'n')"));
    }
    auto count = pool.query_value("SELECT COUNT(*) FROM kv");
    ASSERT_TRUE(count);
    EXPECT_EQ((*count)->integer(), 0);
}

TEST(DatabaseConnection, ExhaustedPoolTimesOutAndClosedPoolRefuses) {
    test::TempDatabase db;
    auto options = read_write_options(db.url(true));
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::milliseconds(20);
    auto pool = Connection::open(options);
    ASSERT_TRUE(pool);
    {
        auto held = pool->acquire();
        ASSERT_TRUE(held);
        auto second = pool->acquire();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "timed out waiting for a free database connection");
    }
    EXPECT_TRUE(pool->acquire());
    ASSERT_TRUE(pool->close());
    EXPECT_TRUE(pool->is_closed());
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_FALSE(pool->acquire());
}

TEST(DatabaseConnection, LentConnectionsAreSharedByWaitingThreads) {
    test::TempDatabase db;
    auto options = read_write_options(db.url(true));
    options.max_connections = 2;
    auto pool = Connection::open(options);
    ASSERT_TRUE(pool);
    std::atomic<int> done = 0;
    {
        std::vector<std::jthread> readers;
        for (int t = 0; t < 6; ++t) {
            readers.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    if (pool->query_value("SELECT COUNT(*) FROM images")) ++done;
                }
            });
        }
    }
    EXPECT_EQ(done, 120);
    EXPECT_LE(pool->size(), 2u);
}

TEST(DatabaseConnection, ContentVersionMovesWithEveryCommitOfAnotherConnection) {
    test::TempDatabase db;
    auto readers = Connection::open(read_only_options(db.url(false)));
    ASSERT_TRUE(readers);
    auto first = readers->acquire();
    auto second = readers->acquire();
    ASSERT_TRUE(first && second);
    const auto version = [](Session& session) {
        auto seen = session.content_version();
        EXPECT_TRUE(seen) << (seen ? "" : seen.error().describe());
        return seen ? *seen : std::nullopt;
    };

    const auto before = version(*first);
    ASSERT_TRUE(before);
    EXPECT_EQ(version(*first), before);
    // Another connection of the same pool never shares a version with this one.
    EXPECT_NE(version(*second), before);

    ASSERT_TRUE(db.connection().execute(
        "INSERT INTO kv (key, value, created_at) VALUES ('k', '1', 'now')"));
    const auto after_insert = version(*first);
    EXPECT_NE(after_insert, before);
    EXPECT_EQ(version(*first), after_insert);
    ASSERT_TRUE(db.connection().execute("UPDATE kv SET value = '2' WHERE key = 'k'"));
    EXPECT_NE(version(*first), after_insert);

    // A connection that writes has no version: its own commits would not move it.
    auto writer = db.connection().acquire();
    ASSERT_TRUE(writer);
    EXPECT_EQ(version(*writer), std::nullopt);
}

TEST(DatabaseConnection, StatementsKeptByTheConnectionBehaveAsFreshOnes) {
    // A connection keeps the statements it ran; running one again must look exactly like
    // running a newly compiled one.
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(lease->execute("INSERT INTO kv (key, value, created_at) VALUES (?, ?, 'now')",
                                   {"k" + std::to_string(i), std::to_string(i)}));
    }
    const std::string by_key = "SELECT value FROM kv WHERE key = ?";
    // Parameters never carry over: a run given fewer values binds NULL for the rest.
    EXPECT_EQ(*(*lease->query_value(by_key, {"k1"}))->text(), "1");
    EXPECT_FALSE(*lease->query_value(by_key));

    // The same statement run from inside its own row walk.
    const std::string all = "SELECT key FROM kv ORDER BY key";
    std::vector<std::string> pairs;
    ASSERT_TRUE(lease->for_each(all, {}, [&](const Row& outer) -> utils::Result<void> {
        return lease->for_each(all, {}, [&](const Row& inner) -> utils::Result<void> {
            pairs.push_back(*outer.at(0).text() + *inner.at(0).text());
            return utils::ok();
        });
    }));
    EXPECT_EQ(pairs.size(), 9u);

    // A walk stopped by its visitor, a step that fails: the next run starts afresh.
    ASSERT_FALSE(lease->for_each(all, {}, [](const Row&) -> utils::Result<void> {
        return utils::Error("stop");
    }));
    const std::string insert = "INSERT INTO kv (key, value, created_at) VALUES (?, '9', 'now')";
    EXPECT_FALSE(lease->execute(insert, {"k0"}));
    EXPECT_EQ(lease->execute(insert, {"k9"}).value_or(-1), 1);
    EXPECT_EQ(lease->query(all)->size(), 4u);

    // A kept `SELECT *` sees a column added since, under its name.
    const std::string star = "SELECT * FROM kv WHERE key = 'k2'";
    EXPECT_EQ((*lease->query_one(star))->find("extra_column"), nullptr);
    ASSERT_TRUE(lease->execute_batch("ALTER TABLE kv ADD COLUMN extra_column TEXT DEFAULT 'x'"));
    auto widened = lease->query_one(star);
    ASSERT_TRUE(widened && *widened);
    ASSERT_NE((*widened)->find("extra_column"), nullptr);
    EXPECT_EQ(*(*widened)->find("extra_column")->text(), "x");

    // No kept statement holds a read open: a transaction of another connection may write and
    // this one may compact the file.
    ASSERT_TRUE(db.connection().execute("DELETE FROM kv WHERE key = 'k9'"));
    EXPECT_TRUE(lease->execute_batch("VACUUM"));
    // Blank text is no statement and no error.
    EXPECT_EQ(lease->execute("  ").value_or(-1), 0);
    EXPECT_EQ(lease->query("-- nothing")->size(), 0u);
}

TEST(DatabaseConnection, ManyDistinctStatementsStayCorrect) {
    // More statement texts than a connection keeps: the oldest give way, none answers wrong.
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 300; ++i) {
            auto value = lease->query_value(fmt::format("SELECT {} + ?", i), {round});
            ASSERT_TRUE(value && *value);
            EXPECT_EQ((*value)->integer(), i + round);
        }
    }
}

// A read-write pool that starts the log over past `bound_pages`, with a table `log` and the log
// empty (the library's creation left its own pages in it).
utils::Result<Connection> bounded_writer(const test::TempDatabase& db, std::int64_t bound_pages) {
    auto options = read_write_options(db.url(true));
    options.wal_restart_pages = bound_pages;
    auto writer = Connection::open(options);
    if (!writer) return writer;
    if (auto made = writer->execute_batch("CREATE TABLE log (body BLOB); PRAGMA wal_checkpoint(TRUNCATE);"); !made)
        return std::move(made).error();
    return writer;
}

// Readers taking turns so that some snapshot is always open never let the log start over by
// itself; the writer restarts it once it holds the bound, and the file stays near that size. Past
// 1,024 pages the log is also copied back on the pool's own thread, beside the restarts.
TEST(DatabaseConnection, WriteAheadLogStaysBoundedUnderOverlappingReaders) {
    struct Case {
        std::int64_t bound_pages;
        int blob_bytes;
        int commits;
    };
    // Three pages a commit, some 18 MB in all against a bound of 1 MB; five a commit, some
    // 60 MB against 6 MB.
    for (const Case c : {Case{256, 8192, 1500}, Case{1536, 16384, 3000}}) {
        SCOPED_TRACE(c.bound_pages);
        test::TempDatabase db;
        auto writer = bounded_writer(db, c.bound_pages);
        ASSERT_TRUE(writer) << writer.error().describe();
        auto readers = Connection::open(read_only_options(db.url(false)));
        ASSERT_TRUE(readers) << readers.error().describe();
        auto first = readers->acquire();
        auto second = readers->acquire();
        ASSERT_TRUE(first && second);

        const std::filesystem::path wal = db.file().string() + "-wal";
        std::atomic<bool> writing = true;
        std::uintmax_t largest = 0;
        std::jthread write([&] {
            for (int i = 0; i < c.commits; ++i) {
                auto added = writer->execute("INSERT INTO log (body) VALUES (zeroblob(?))", {c.blob_bytes});
                if (!added) {
                    ADD_FAILURE() << added.error().describe();
                    break;
                }
                std::error_code ec;
                const auto size = std::filesystem::file_size(wal, ec);
                if (!ec) largest = std::max(largest, size);
            }
            writing = false;
        });
        auto read = [](Lease& lease) {
            return lease.execute_batch("BEGIN") && lease.query_value("SELECT COUNT(*) FROM log");
        };
        Lease* open = &*first;
        Lease* next = &*second;
        ASSERT_TRUE(read(*open));
        while (writing) {
            ASSERT_TRUE(read(*next));
            ASSERT_TRUE(open->execute_batch("COMMIT"));
            std::swap(open, next);
        }
        ASSERT_TRUE(open->execute_batch("COMMIT"));
        write.join();
        // Readers that overlap at this pace hold most restarts off; the log is cut at four bounds
        // at the latest, plus the pages written while that cut waits (unbounded, it would pass nine).
        constexpr std::uintmax_t frame = 4096 + 24;
        EXPECT_LT(largest, 6 * c.bound_pages * frame) << "largest log " << largest << " bytes";
    }
}

// A write read back through RETURNING (one row taken, the statement reset) commits like any
// other: the log is checkpointed and started over as after a plain statement.
TEST(DatabaseConnection, WritesReadBackKeepTheWriteAheadLogBounded) {
    test::TempDatabase db;
    constexpr std::int64_t bound_pages = 256;
    auto writer = bounded_writer(db, bound_pages);
    ASSERT_TRUE(writer) << writer.error().describe();
    const std::filesystem::path wal = db.file().string() + "-wal";
    std::uintmax_t largest = 0;
    for (int i = 0; i < 1500; ++i) {
        auto id = writer->query_value("INSERT INTO log (body) VALUES (zeroblob(8192)) RETURNING rowid");
        ASSERT_TRUE(id && *id) << (id ? "no row" : id.error().describe());
        EXPECT_EQ((*id)->integer(), i + 1);
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal, ec);
        if (!ec) largest = std::max(largest, size);
    }
    constexpr std::uintmax_t frame = 4096 + 24;
    EXPECT_LT(largest, 4 * bound_pages * frame) << "largest log " << largest << " bytes";
}

// While it lives, the default VFS: every call goes on to the one it replaced, and the threads
// that sync a database file (not its log) are noted.
class SyncWatch {
public:
    SyncWatch() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
        vfs_.zName = "sync-watch";
        vfs_.szOsFile = static_cast<int>(OFFSET) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~SyncWatch() { sqlite3_vfs_unregister(&vfs_); }
    SyncWatch(const SyncWatch&) = delete;
    SyncWatch& operator=(const SyncWatch&) = delete;

    std::vector<std::thread::id> syncs() const {
        std::lock_guard lock(mutex_);
        return syncs_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        syncs_.clear();
    }

private:
    struct File {
        sqlite3_file base;
        SyncWatch* watch;
        bool database;
    };
    // The replaced VFS's own file lies after ours.
    static constexpr std::size_t OFFSET = (sizeof(File) + 15) & ~std::size_t{15};
    static sqlite3_file* inner(sqlite3_file* file) {
        return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + OFFSET);
    }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        auto* watch = static_cast<SyncWatch*>(vfs->pAppData);
        auto* outer = reinterpret_cast<File*>(file);
        outer->base.pMethods = nullptr;
        const int rc = watch->real_->xOpen(watch->real_, name, inner(file), flags, out_flags);
        if (inner(file)->pMethods == nullptr) return rc;
        outer->watch = watch;
        outer->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
        outer->base.pMethods = &METHODS;
        return rc;
    }

    static const sqlite3_io_methods METHODS;

    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
    mutable std::mutex mutex_;
    std::vector<std::thread::id> syncs_;
};

const sqlite3_io_methods SyncWatch::METHODS = {
    3,
    [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); },
    [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return inner(f)->pMethods->xRead(inner(f), p, n, at); },
    [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        return inner(f)->pMethods->xWrite(inner(f), p, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
    [](sqlite3_file* f, int flags) {
        auto* outer = reinterpret_cast<File*>(f);
        if (outer->database) {
            std::lock_guard lock(outer->watch->mutex_);
            outer->watch->syncs_.push_back(std::this_thread::get_id());
        }
        return inner(f)->pMethods->xSync(inner(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
    [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xLock(inner(f), lock); },
    [](sqlite3_file* f, int lock) { return inner(f)->pMethods->xUnlock(inner(f), lock); },
    [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
    [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
    [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int at, int n, int flags) { return inner(f)->pMethods->xShmLock(inner(f), at, n, flags); },
    [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
    [](sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return inner(f)->pMethods->xFetch(inner(f), at, n, out); },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), at, p); },
};

// A commit that leaves the log long (a bulk save) does not copy it back into the database file
// itself: the request that committed does not wait for the file's writes and sync, which still
// happen, on another thread.
TEST(DatabaseConnection, ALongLogIsCopiedBackOffTheCommittingThread) {
    test::TempDatabase db;
    SyncWatch watch;
    auto writer = bounded_writer(db, read_write_options(db.url(true)).wal_restart_pages);
    ASSERT_TRUE(writer) << writer.error().describe();
    watch.clear();
    // Some 1,500 pages: past the length that calls for a copy, within the bound.
    constexpr int rows = 600;
    ASSERT_TRUE(writer->transaction([](Session& session) -> utils::Result<void> {
        for (int i = 0; i < rows; ++i) {
            auto added = session.execute("INSERT INTO log (body) VALUES (zeroblob(8192))");
            if (!added) return std::move(added).error();
        }
        return utils::ok();
    }));
    // Waits for the copy, however loaded the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watch.syncs().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto syncs = watch.syncs();
    ASSERT_FALSE(syncs.empty()) << "the log was never copied back";
    for (const auto id : syncs) EXPECT_NE(id, std::this_thread::get_id()) << "the committing thread synced the file";
    EXPECT_GE(std::filesystem::file_size(db.file()), std::uintmax_t{rows} * 8192);
    auto count = writer->query_value("SELECT count(*) FROM log");
    ASSERT_TRUE(count && *count);
    EXPECT_EQ((*count)->integer(), rows);
}

// One transaction far past the bound (a bulk save) leaves no log behind once no reader needs
// it: the commits after it write a short log instead of paying to shorten a long one.
TEST(DatabaseConnection, ALargeTransactionLeavesNoLongLogBehind) {
    test::TempDatabase db;
    constexpr std::int64_t bound_pages = 256;
    auto writer = bounded_writer(db, bound_pages);
    ASSERT_TRUE(writer) << writer.error().describe();
    const std::filesystem::path wal = db.file().string() + "-wal";
    // Some 2,000 pages in one commit against a bound of 256.
    ASSERT_TRUE(writer->transaction([](Session& session) -> utils::Result<void> {
        for (int i = 0; i < 1000; ++i) {
            auto added = session.execute("INSERT INTO log (body) VALUES (zeroblob(8192))");
            if (!added) return std::move(added).error();
        }
        return utils::ok();
    }));
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
    ASSERT_TRUE(writer->execute("INSERT INTO log (body) VALUES (zeroblob(8192))"));
    constexpr std::uintmax_t frame = 4096 + 24;
    EXPECT_LT(std::filesystem::file_size(wal), bound_pages * frame);
}

}  // namespace
}  // namespace tesvani::database
