#include "database/connection.h"
#include "database/database.h"
#include "support/temp_database.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace tesvani::database {
namespace {

// The child commits one row of `value_bytes` per transaction and reports each id only after its
// commit.
[[noreturn]] void write_until_killed(const std::string& url, int round, std::size_t value_bytes, int report_fd) {
    auto pool = Connection::open(read_write_options(url));
    if (!pool) _exit(2);
    const std::string value(value_bytes, 'v');
    for (int i = 0;; ++i) {
        auto tx = pool->begin();
        if (!tx) _exit(3);
        const std::string key = std::to_string(round) + ":" + std::to_string(i);
        if (!tx->execute("INSERT INTO kv (key, value, created_at) VALUES (?, ?, ?)", {key, value, "now"})) {
            _exit(4);
        }
        const std::int64_t id = tx->last_insert_rowid();
        if (!tx->commit()) _exit(5);
        if (write(report_fd, &id, sizeof id) != sizeof id) _exit(6);
    }
}

bool read_id(int fd, std::int64_t& id) {
    return read(fd, &id, sizeof id) == static_cast<ssize_t>(sizeof id);
}

// Small rows, and rows of 64 KiB whose log soon asks for copies back into the database file,
// which the kill then meets on the pool's own thread.
TEST(DatabaseDurability, KilledWriterLosesNoCommittedRow) {
    for (const std::size_t value_bytes : {std::size_t{200}, std::size_t{65536}}) {
        SCOPED_TRACE(value_bytes);
        test::TempDatabase db;
        const std::string url = db.url(true);
        // The child opens its own connections; none of ours may cross the fork.
        ASSERT_TRUE(db.connection().close());

        std::set<std::int64_t> committed;
        for (int round = 0; round < 6; ++round) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(fds[0]);
                write_until_killed(url, round, value_bytes, fds[1]);
            }
            close(fds[1]);
            // Kill at a different point of the write loop each round.
            const int wanted = 15 + round * 11;
            std::int64_t id = 0;
            for (int seen = 0; seen < wanted; ++seen) {
                if (!read_id(fds[0], id)) {
                    ADD_FAILURE() << "writer stopped early in round " << round;
                    break;
                }
                committed.insert(id);
            }
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round;
            while (read_id(fds[0], id)) committed.insert(id);
            close(fds[0]);
        }

        auto pool = Connection::open(read_write_options(url));
        ASSERT_TRUE(pool);
        auto check = pool->query_value("PRAGMA integrity_check");
        ASSERT_TRUE(check);
        EXPECT_EQ(*(*check)->text(), "ok");
        auto rows = pool->query("SELECT id, length(value) FROM kv WHERE created_at = 'now'");
        ASSERT_TRUE(rows);
        std::set<std::int64_t> stored;
        for (const auto& row : *rows) {
            stored.insert(*row.at(0).integer());
            EXPECT_EQ(*row.at(1).integer(), static_cast<std::int64_t>(value_bytes));
        }
        for (auto id : committed) EXPECT_TRUE(stored.contains(id)) << "lost row " << id;
        EXPECT_GE(stored.size(), committed.size());
    }
}

}  // namespace
}  // namespace tesvani::database
