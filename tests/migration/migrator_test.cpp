/*
 * Runs the migrator against a database opened under a temporary directory and checks which
 * migrations get applied, in what order and what is recorded about them. Tests first shape the
 * schema or the `seaql_migrations` table by hand, then call `Migrator::up` and read the outcome
 * back with plain SQL. A version present in that table counts as applied and is not run again, so
 * the table is the state that carries over from one run to the next. The list of migrations and
 * the SQL built for one table are checked without a database.
 */
#include "migration/migrator.h"

#include "database/database.h"
#include "database/url.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tesvani::migration {
namespace {

class MigratorTest : public testing::Test {
protected:
    MigratorTest() {
        auto url = database::build_database_url(std::nullopt, dir_.path(), true);
        auto pool = database::Connection::open(database::read_write_options(*url));
        // EXPECT is used because the ASSERT macros contain a return statement that a constructor
        // cannot hold.
        EXPECT_TRUE(pool);
        pool_.emplace(std::move(*pool));
    }
    // The body runs before the members are destroyed, so the connection closes while its directory
    // still exists.
    ~MigratorTest() override { (void)pool_->close(); }

    // Returns the first value of the query as an integer. A failed query, a missing value and a
    // non-integer all give -1, which no COUNT can return, and a failed query also fails the test.
    std::int64_t count(std::string_view sql) {
        auto value = pool_->query_value(sql);
        EXPECT_TRUE(value);
        return value && *value ? (*value)->integer().value_or(-1) : -1;
    }

    // Declared before `pool_` so that it is built first and destroyed last.
    test::TempDir dir_;
    std::optional<database::Connection> pool_;
};

TEST(Migrations, ListAndCreateStatements) {
    const auto list = Migrator::migrations();
    const char* names[] = {"m20220101_000001_images",
                           "m20240831_084025_kvs",
                           "m20241009_041100_faces",
                           "m20241009_134141_folders",
                           "m20241009_135030_persons",
                           "m20241016_041149_vfs_files",
                           "m20241016_042241_vfs_directories",
                           "m20241016_042241_vfs_directory_queries",
                           "m20241203_025042_embeddings",
                           "m20250319_072906_tasks"};
    // This must stop the test on a mismatch, since the loop below indexes `names` by the size of
    // `list`.
    ASSERT_EQ(list.size(), std::size(names));
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->name(), names[i]);

    // The migration is named after `kvs` but its table is `kv`. The pointer cast gives null for
    // another migration type, which the next line catches.
    const auto* kv = dynamic_cast<const TableMigration*>(list[1].get());
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(create_table_sql(kv->table(), kv->columns()),
              "CREATE TABLE IF NOT EXISTS \"kv\" ( \"id\" integer NOT NULL PRIMARY KEY "
              "AUTOINCREMENT, \"key\" varchar NOT NULL UNIQUE, \"value\" json_text NOT NULL, "
              "\"status\" integer NOT NULL DEFAULT 0, \"created_at\" timestamp_text NOT NULL, "
              "\"updated_at\" timestamp_text NULL, \"deleted_at\" timestamp_text NULL )");
    EXPECT_EQ(drop_table_sql(kv->table()), "DROP TABLE \"kv\"");
}

TEST_F(MigratorTest, AppliesPendingInOrderAndRecordsThem) {
    // The odd time 7 serves as a marker: if it survives the run, the existing row was not
    // rewritten.
    ASSERT_TRUE(pool_->execute_batch(
        "CREATE TABLE \"seaql_migrations\" ( \"version\" varchar NOT NULL PRIMARY KEY, "
        "\"applied_at\" bigint NOT NULL );"
        "INSERT INTO seaql_migrations VALUES ('m20220101_000001_images', 7);"));
    ASSERT_TRUE(Migrator::up(*pool_));
    // One row was inserted above and nine migrations were pending.
    EXPECT_EQ(count("SELECT COUNT(*) FROM seaql_migrations"), 10);
    EXPECT_EQ(count("SELECT applied_at FROM seaql_migrations WHERE version = "
                    "'m20220101_000001_images'"),
              7);
    // The images migration counted as applied, so its table was never created.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'images'"), 0);
    // The rowid in `sqlite_master` shows which table was created first. These two migrations share
    // the same timestamp prefix.
    EXPECT_LT(count("SELECT rowid FROM sqlite_master WHERE name = 'virtual_directories'"),
              count("SELECT rowid FROM sqlite_master WHERE name = 'virtual_directory_queries'"));
}

TEST_F(MigratorTest, UnknownRecordedVersionStopsBeforeApplyingAnything) {
    // Two unknown versions are recorded so that the error must list both, one per line.
    ASSERT_TRUE(pool_->execute_batch(
        "CREATE TABLE \"seaql_migrations\" ( \"version\" varchar NOT NULL PRIMARY KEY, "
        "\"applied_at\" bigint NOT NULL );"
        "INSERT INTO seaql_migrations VALUES ('m20990101_000000_future', 1);"
        "INSERT INTO seaql_migrations VALUES ('m20990102_000000_later', 1);"));
    auto applied = Migrator::up(*pool_);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(),
              "Migration file of version 'm20990101_000000_future' is missing, this migration "
              "has been applied but its file is missing\n"
              "Migration file of version 'm20990102_000000_later' is missing, this migration has "
              "been applied but its file is missing");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != "
                    "'seaql_migrations'"),
              0);
}

TEST_F(MigratorTest, FailedMigrationKeepsEarlierOnesAndStaysPending) {
    // An index under the name of the kv table makes its CREATE fail.
    ASSERT_TRUE(pool_->execute_batch("CREATE TABLE t (a); CREATE INDEX kv ON t(a);"));
    ASSERT_FALSE(Migrator::up(*pool_));
    // Images comes first and is recorded; kvs comes second and fails, so the run stops with one
    // row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM seaql_migrations"), 1);
    ASSERT_TRUE(pool_->execute_batch("DROP INDEX kv;"));
    ASSERT_TRUE(Migrator::up(*pool_));
    EXPECT_EQ(count("SELECT COUNT(*) FROM seaql_migrations"), 10);
}

}  // namespace
}  // namespace tesvani::migration
