/*
 * Exercises the process-wide database cell from opening to closing: `init` fills it, `connection`
 * and `writeable` hand out the same pool, `reset` empties the library and `database_close` clears
 * the cell. `readonly` opens a separate pool that needs an existing file. The location comes from
 * environment variables, so each test points them at temporary folders or a bad address before the
 * first call, and a cell left filled would leak into the next test.
 */
#include "database/database.h"

#include "native_bridge/event.h"
#include "support/read_only_dir.h"
#include "support/scoped_env.h"
#include "utils/dir.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tesvani::database {
namespace {

// Runs against the process-wide cell with TESVANI_DATABASE_URL pointing into a temp folder;
// every test leaves the cell empty again.
class DatabaseCell : public testing::Test {
protected:
    // No file exists yet in the new folder; `mode=rwc` lets SQLite create it.
    DatabaseCell()
        : env_("TESVANI_DATABASE_URL",
               "sqlite://" + (dir_.path() / "library.db").generic_string() + "?mode=rwc") {}
    // The body runs before the members are destroyed, so the pool is closed while its folder and
    // variable still exist. Closing twice is fine, as the first test shows, so tests may close the
    // cell themselves.
    ~DatabaseCell() override { (void)database_close(); }

    // Must stay declared before `env_`: members are initialised in declaration order, and the
    // value of `env_` is built from this path.
    test::TempDir dir_;
    test::ScopedEnv env_;
};

TEST_F(DatabaseCell, EmptyCellBeforeInitAndAfterClose) {
    EXPECT_FALSE(connection());
    auto before = writeable();
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "Database connection is not initialized");
    auto reset_before = reset();
    ASSERT_FALSE(reset_before);
    EXPECT_EQ(reset_before.error().message(), "数据库连接失败");
    // Closing an empty cell counts as success.
    EXPECT_TRUE(database_close());

    auto pool = init();
    ASSERT_TRUE(pool) << pool.error().describe();
    auto stored = writeable();
    ASSERT_TRUE(stored);
    // Both getters must return handles to the pool `init` made, not open another one on the same
    // file.
    EXPECT_TRUE(stored->same_pool(*pool));
    EXPECT_TRUE(connection()->same_pool(*pool));

    EXPECT_TRUE(database_close());
    EXPECT_TRUE(database_close());
    EXPECT_FALSE(connection());
    EXPECT_EQ(writeable().error().message(), "Database connection is not initialized");
    EXPECT_EQ(reset().error().message(), "数据库连接失败");
    // Handles taken before the close share the closed pool.
    EXPECT_FALSE(pool->execute("SELECT 1"));
}

TEST_F(DatabaseCell, InitPutsTheFileInWalMode) {
    auto pool = init();
    ASSERT_TRUE(pool);
    auto mode = pool->query_value("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*(*mode)->text(), "wal");
}

TEST_F(DatabaseCell, ResetEmptiesTheLibraryButKeepsSettings) {
    // The event channel is process-wide too; starting it anew gives this test a receiver of its
    // own, so the checks below count only its events.
    native_bridge::event::reset();
    auto events = native_bridge::event::init();
    ASSERT_TRUE(events);
    auto pool = init();
    ASSERT_TRUE(pool);
    // Two kv rows show the difference: "config" must survive the reset and "tags" must not.
    ASSERT_TRUE(pool->execute_batch(
        "INSERT INTO kv (key, value, created_at) VALUES ('config', '{}', 'now');"
        "INSERT INTO kv (key, value, created_at) VALUES ('tags', '[]', 'now');"
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) VALUES "
        "('a', '/p/a', '/p', 1, 'image/jpeg', 'H', 'now');"
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) VALUES "
        "('b', '/p/b', '/p', 1, 'image/jpeg', 'H', 'now');"
        "INSERT INTO folders (name, path, created_at) VALUES ('p', '/p', 'now');"));

    ASSERT_TRUE(reset());
    auto event = events->try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "database_reset");
    EXPECT_EQ(event->payload, "null");
    // One reset sends exactly one event.
    EXPECT_FALSE(events->try_recv());

    auto keys = pool->query("SELECT key FROM kv");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(*(*keys)[0].at(0).text(), "config");
    for (const char* table : {"images", "folders", "faces", "persons", "embeddings",
                              "virtual_directories", "virtual_files", "tasks"}) {
        // SQL parameters can stand for values but not for table names, so the name from the fixed
        // list is joined into the text.
        auto count = pool->query_value(std::string("SELECT COUNT(*) FROM ") + table);
        ASSERT_TRUE(count);
        EXPECT_EQ((*count)->integer(), 0) << table;
    }
    ASSERT_TRUE(pool->execute(
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) VALUES "
        "('c', '/p/c', '/p', 1, 'image/jpeg', 'H', 'now')"));
    auto id = pool->query_value("SELECT id FROM images");
    ASSERT_TRUE(id);
    // Two images were stored before the reset, so continued numbering would give 3; 1 shows that
    // ids start over.
    EXPECT_EQ((*id)->integer(), 1);

    ASSERT_TRUE(database_close());
    EXPECT_FALSE(reset());
    // A reset that fails must not announce itself, or listeners would drop data that is still
    // there.
    EXPECT_FALSE(events->try_recv());
}

TEST_F(DatabaseCell, ReadOnlyPoolRefusesWrites) {
    // The read-only pool cannot create the library, so the writer has to do it first.
    ASSERT_TRUE(init());
    auto reader = readonly();
    ASSERT_TRUE(reader) << reader.error().describe();
    EXPECT_TRUE(reader->is_read_only());
    auto count = reader->query_value("SELECT COUNT(*) FROM images");
    ASSERT_TRUE(count);
    auto write = reader->execute("DELETE FROM images");
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().message().find("readonly"), std::string::npos);
}

// The server keeps a read-only pool open to the end, so closing the writer's pool alone never
// removes the log: the close itself must leave it empty, a copy of the log under way on the
// pool's own thread (the log passes 1,024 pages) included.
TEST_F(DatabaseCell, CloseEmptiesTheWriteAheadLogWhileReadersStayOpen) {
    auto pool = init();
    ASSERT_TRUE(pool);
    auto reader = readonly();
    ASSERT_TRUE(reader) << reader.error().describe();
    // SQLite attaches to the log on the first read, so this query makes the reader a real user of
    // it before the writes begin.
    ASSERT_TRUE(reader->query_value("SELECT COUNT(*) FROM kv"));
    // 200 blobs of 24,576 bytes are 4,915,200 bytes, or 1,200 pages of 4,096, enough to pass the
    // 1,024 that start the copy.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, created_at) VALUES (?, zeroblob(24576), 'now')",
                                  {"k" + std::to_string(i)}));
    }
    const std::filesystem::path wal = dir_.path() / "library.db-wal";
    // Without bytes in the log at this point, finding it empty later would prove nothing.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    ASSERT_TRUE(database_close());
    std::error_code ec;
    const auto left = std::filesystem::file_size(wal, ec);
    // An error from `file_size` is accepted as well, since a log that was removed is as good as an
    // empty one.
    EXPECT_TRUE(ec || left == 0) << left << " bytes left in the log";
    auto count = reader->query_value("SELECT COUNT(*) FROM kv");
    ASSERT_TRUE(count && *count);
    // All rows are still visible to the reader, so the log was copied into the database and not
    // just cut off.
    EXPECT_EQ((*count)->integer(), 200);
}

// A work folder that cannot be written: the library in its data folder is opened, or, when that
// folder cannot be written either, start-up fails naming that library; never another one.
TEST(DatabaseWorkFolder, AnUnwritableWorkFolderNeverOpensASecondLibrary) {
    test::TempDir work;
    test::TempDir home;
    // With no address given, the library's place follows from the work and data folders set below.
    test::ScopedEnv url("TESVANI_DATABASE_URL", std::nullopt);
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    test::ScopedEnv x("XDG_DATA_HOME", home.path().string());
    {
        auto pool = init();
        ASSERT_TRUE(pool) << pool.error().describe();
        // This row marks the library, so that a later `init` opening a new, empty one would be
        // noticed.
        ASSERT_TRUE(pool->execute("INSERT INTO folders (name, path, created_at) VALUES ('mine', '/p', 'now')"));
        ASSERT_TRUE(database_close());
    }
    const auto library = work / "data" / "database.db";
    // Where a second library would appear if `init` fell back to the user's data folder.
    const auto second = home / std::string(utils::dir::APP_IDENTIFIER) / "database.db";
    {
        test::ReadOnlyDir read_only(work.path());
        // Permission bits do not hold for every user, root for example; the test would then show
        // nothing.
        if (!read_only.held()) GTEST_SKIP() << "no folder can be made read-only here";
        auto pool = init();
        ASSERT_TRUE(pool) << pool.error().describe();
        auto count = pool->query_value("SELECT COUNT(*) FROM folders WHERE name = 'mine'");
        ASSERT_TRUE(count && *count);
        EXPECT_EQ((*count)->integer(), 1);
        ASSERT_TRUE(database_close());
        EXPECT_FALSE(std::filesystem::exists(second));

        // Added to the guard on the work folder, which is still in force, so now the library's own
        // folder refuses writes too.
        test::ReadOnlyDir data_read_only(work / "data");
        auto refused = init();
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().describe().find(library.string()), std::string::npos) << refused.error().describe();
        EXPECT_NE(refused.error().describe().find("cannot be written"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(second));
    }
}

TEST(DatabaseReadOnly, MissingFileIsAnError) {
    test::TempDir dir;
    test::ScopedEnv env("TESVANI_DATABASE_URL",
                        "sqlite://" + (dir.path() / "absent.db").generic_string());
    EXPECT_FALSE(readonly());
    // The failed open must not leave an empty file behind, which a later read-only open would take
    // for a library.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.db"));
}

TEST(DatabaseInit, BadUrlIsAnError) {
    test::ScopedEnv env("TESVANI_DATABASE_URL", "not a url");
    EXPECT_FALSE(get_database_url(true));
    EXPECT_FALSE(init());
    // A failed `init` leaves the cell empty rather than holding a pool that cannot be used.
    EXPECT_FALSE(connection());
}

}  // namespace
}  // namespace tesvani::database
