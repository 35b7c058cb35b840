/*
 * Tests the repair that runs when a library is opened. A test shapes a database file with raw SQL,
 * closes it, opens it again through the start-up path and then checks the tables, columns,
 * indexes, migration records and face rows. Closing between the steps matters, because the repair
 * belongs to opening and won't see changes made on a pool that is already open. The cases cover
 * old layouts, work left over from an interrupted rebuild, and repairs that fail and must not lose
 * rows.
 */
#include "database/migrate.h"

#include "database/alter.h"
#include "database/database.h"
#include "database/url.h"
#include "schema_dump.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <set>

namespace tesvani::database {
namespace {

// The layout of faces after the rebuild, compared as text with what SQLite keeps in sqlite_master.
// Spacing, quotes and letter case therefore count, and a change to the table definition has to be
// repeated here.
constexpr std::string_view CURRENT_FACES =
    "CREATE TABLE \"faces\" ( \"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"path\" "
    "varchar NOT NULL, \"person_id\" integer NULL, \"features\" jsonb_text NOT NULL, \"b_box\" "
    "json_text NOT NULL, \"file_hash\" varchar NOT NULL, \"rgba_hash\" varchar NOT NULL, "
    "\"face_hash\" varchar NOT NULL UNIQUE, \"emotion\" integer NULL DEFAULT 0, \"created_at\" "
    "timestamp_text NOT NULL, \"updated_at\" timestamp_text NULL, \"deleted_at\" timestamp_text "
    "NULL )";

// A database file in a temporary folder, shaped by raw SQL before the start-up repair sees it.
class SchemaRepair : public testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so don't
    // compile in a function that returns one. The same holds for the other helpers with a result.
    std::string url() const {
        auto built = build_database_url(std::nullopt, dir_.path(), true);
        EXPECT_TRUE(built);
        return built ? *built : std::string();
    }
    // Opens the file without the start-up repair, so that an old layout stays as it was written
    // until start() is called.
    Connection open_raw() {
        auto pool = Connection::open(read_write_options(url()));
        EXPECT_TRUE(pool) << pool.error().describe();
        return *pool;
    }
    // Closes its pool, so that the following start() opens the file anew. A failing ASSERT leaves
    // this helper alone and not the test that called it, though the test is still marked as
    // failed.
    void prepare(std::string_view sql) {
        auto pool = open_raw();
        auto done = pool.execute_batch(sql);
        ASSERT_TRUE(done) << done.error().describe();
        ASSERT_TRUE(pool.close());
    }
    // Takes the normal way of opening a library, which creates what a new file needs and repairs
    // what an old one lacks.
    Connection start() {
        auto pool = open_library(url());
        EXPECT_TRUE(pool) << pool.error().describe();
        return *pool;
    }
    static std::string text(Connection& pool, std::string_view sql) {
        auto value = pool.query_value(sql);
        EXPECT_TRUE(value) << value.error().describe();
        if (!value || !*value || !(*value)->text()) return "<none>";
        return *(*value)->text();
    }
    // Gives -1 when there is no integer to return. The counts tested here can't be negative, so it
    // doesn't pass for a real one.
    static std::int64_t number(Connection& pool, std::string_view sql) {
        auto value = pool.query_value(sql);
        EXPECT_TRUE(value) << value.error().describe();
        if (!value || !*value) return -1;
        return (*value)->integer().value_or(-1);
    }

    test::TempDir dir_;
};

TEST_F(SchemaRepair, SecondStartChangesNothing) {
    auto first = start();
    auto schema = test::dump_schema(first);
    // Ordered by rowid, so that both reads list the records in the order they were stored and can
    // be compared by index.
    auto applied = first.query("SELECT version, applied_at FROM seaql_migrations ORDER BY rowid");
    ASSERT_TRUE(applied);
    ASSERT_TRUE(first.close());

    auto second = start();
    EXPECT_EQ(test::dump_schema(second), schema);
    auto again = second.query("SELECT version, applied_at FROM seaql_migrations ORDER BY rowid");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), applied->size());
    for (std::size_t i = 0; i < applied->size(); ++i) {
        // Column 1 is applied_at. Unchanged times show that the records were left alone, which an
        // equal schema could not tell.
        EXPECT_EQ((*again)[i].at(1), (*applied)[i].at(1));
    }
}

// The row is stored before the column exists. When a column is added with a default, SQLite gives
// that default to existing rows, hence the 0.
TEST_F(SchemaRepair, OldKvGetsStatusAndRowsReadZero) {
    prepare(
        "CREATE TABLE \"kv\" ( \"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"key\" varchar "
        "NOT NULL UNIQUE, \"value\" json_text NOT NULL, \"created_at\" timestamp_text NOT NULL, "
        "\"updated_at\" timestamp_text NULL, \"deleted_at\" timestamp_text NULL );"
        "INSERT INTO kv (key, value, created_at) VALUES ('config', '{}', '2024-01-01T00:00:00Z');");
    auto pool = start();
    EXPECT_EQ(number(pool, "SELECT status FROM kv WHERE key = 'config'"), 0);
    // SQLite appends the text of an added column to the stored CREATE statement. The single quotes
    // and the closing bracket show that status was added at the end and that the table was not
    // created anew.
    EXPECT_NE(text(pool, "SELECT sql FROM sqlite_master WHERE name = 'kv'")
                  .find(", 'status' INTEGER NOT NULL DEFAULT 0)"),
              std::string::npos);
}

TEST_F(SchemaRepair, EveryMissingColumnIsAddedWithItsDeclaredType) {
    {
        // Starts from a complete library and takes the columns out again. The index has to go
        // first, because SQLite refuses to drop a column that an index uses.
        auto pool = start();
        // An older file has neither the column nor its index.
        ASSERT_TRUE(pool.execute_batch("DROP INDEX idx_images_meta_hash;"));
        for (const auto& addition : alter::COLUMN_ADDITIONS) {
            ASSERT_TRUE(pool.execute_batch(fmt::format("ALTER TABLE {} DROP COLUMN {};",
                                                       addition.table, addition.column)));
        }
        ASSERT_TRUE(pool.close());
    }
    auto pool = start();
    // Walks the same list as the dropping loop, so a new entry in it is tested without a change
    // here. The declared type is compared as text.
    for (const auto& addition : alter::COLUMN_ADDITIONS) {
        SCOPED_TRACE(fmt::format("{}.{}", addition.table, addition.column));
        auto type = pool.query_value("SELECT type FROM pragma_table_info(?) WHERE name = ?",
                                     {addition.table, addition.column});
        ASSERT_TRUE(type);
        ASSERT_TRUE(*type);
        EXPECT_EQ(*(*type)->text(), addition.type);
    }
}

// The old table has neither face_hash nor emotion, allows a missing rgba_hash and already has its
// migration recorded. The repair must therefore go by the layout it finds, not by the record. The
// ids 3 and 7 leave gaps, so rows numbered anew would be noticed.
TEST_F(SchemaRepair, OldFacesTableIsRebuiltKeepingEveryRow) {
    prepare(
        "CREATE TABLE \"faces\" ( \"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"path\" "
        "varchar NOT NULL, \"person_id\" integer NULL, \"features\" jsonb_text NOT NULL, "
        "\"b_box\" json_text NOT NULL, \"file_hash\" varchar NOT NULL, \"rgba_hash\" varchar "
        "NULL, \"created_at\" timestamp_text NOT NULL, \"updated_at\" timestamp_text NULL, "
        "\"deleted_at\" timestamp_text NULL );"
        "CREATE INDEX idx_faces_file_hash ON faces(file_hash);"
        "INSERT INTO faces VALUES (3, '/c/a.webp', 1, '[1]', '{}', 'H1', 'R1', "
        "'2024-01-01T00:00:00Z', NULL, NULL);"
        "INSERT INTO faces VALUES (7, '/c/b.webp', NULL, '[2]', '{}', 'H2', NULL, "
        "'2024-01-02T00:00:00Z', NULL, NULL);"
        "CREATE TABLE seaql_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint "
        "NOT NULL);"
        "INSERT INTO seaql_migrations VALUES ('m20241009_041100_faces', 1);");
    auto pool = start();

    EXPECT_EQ(text(pool, "SELECT sql FROM sqlite_master WHERE name = 'faces'"), CURRENT_FACES);
    // The rebuild must not leave its helper table behind, since the next start would take it for
    // unfinished work.
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'faces_backup'"), 0);
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM seaql_migrations WHERE version = "
                           "'m20241009_041100_faces'"),
              1);
    auto rows = pool.query(
        "SELECT id, path, face_hash, emotion, rgba_hash FROM faces ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].at(0), Value(3));
    EXPECT_EQ((*rows)[1].at(1), Value("/c/b.webp"));
    // A face_hash is made for each old row: 32 upper-case hex digits. Collecting them in a set
    // shows that the two differ, which the UNIQUE column demands.
    std::set<std::string> hashes;
    for (const auto& row : *rows) {
        const std::string* hash = row.at(2).text();
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(hash->size(), 32u);
        EXPECT_EQ(hash->find_first_not_of("0123456789ABCDEF"), std::string::npos);
        hashes.insert(*hash);
        // Emotion stays NULL although the column has the default 0, so a copied row can be told
        // from one that was given a value.
        EXPECT_TRUE(row.at(3).is_null());
    }
    EXPECT_EQ(hashes.size(), 2u);
    // The second face had no rgba_hash. The new column is NOT NULL, so the missing value becomes
    // an empty text.
    EXPECT_EQ((*rows)[1].at(4), Value(""));
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                           "'idx_faces_face_hash'"),
              1);
}

TEST_F(SchemaRepair, LeftoverBackupIsCompletedAndCopiedBack) {
    // The first start creates an empty faces table in the current layout. The backup added next
    // then looks like a rebuild that stopped before its rows were copied back.
    ASSERT_TRUE(start().close());
    // This backup has no emotion column, and its row lacks rgba_hash and created_at, both of which
    // the current table requires. They have to be filled in before the row can be copied.
    prepare(
        "CREATE TABLE faces_backup (id integer PRIMARY KEY, path varchar, person_id integer, "
        "features text, b_box text, file_hash varchar, face_hash varchar, rgba_hash varchar, "
        "created_at text, updated_at text, deleted_at text);"
        "INSERT INTO faces_backup VALUES (5, '/c/x.webp', NULL, '[0.5]', '{}', 'H', 'F5', NULL, "
        "NULL, NULL, NULL);");
    auto pool = start();
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'faces_backup'"), 0);
    // A face_hash that the backup already holds is kept, not made anew.
    EXPECT_EQ(text(pool, "SELECT face_hash FROM faces WHERE id = 5"), "F5");
    EXPECT_EQ(text(pool, "SELECT rgba_hash FROM faces WHERE id = 5"), "");
    EXPECT_NE(text(pool, "SELECT created_at FROM faces WHERE id = 5"), "<none>");
}

TEST_F(SchemaRepair, FailedRepairLeavesTheFacesAsTheyWere) {
    struct Case {
        const char* name;
        const char* setup;
    };
    // In the first case faces and its backup hold the same row, so copying it back breaks the
    // unique id and face_hash. In the second, faces itself needs a rebuild while the name
    // faces_backup is taken by a table with rows.
    const Case cases[] = {
        {"copy-back conflicts with a current row",
         "INSERT INTO faces (path, features, b_box, file_hash, rgba_hash, face_hash, created_at) "
         "VALUES ('/c/a.webp', '[]', '{}', 'H', 'R', 'SAME', '2024-01-01T00:00:00Z');"
         "CREATE TABLE faces_backup AS SELECT * FROM faces;"},
        {"old faces beside a leftover backup",
         "DROP TABLE faces;"
         "CREATE TABLE faces (id integer PRIMARY KEY AUTOINCREMENT, path varchar NOT NULL, "
         "features text NOT NULL, b_box text NOT NULL, file_hash varchar NOT NULL, created_at "
         "text NOT NULL);"
         "INSERT INTO faces VALUES (1, '/c/a.webp', '[]', '{}', 'H', '2024-01-01T00:00:00Z');"
         "CREATE TABLE faces_backup AS SELECT * FROM faces;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, so the tables of one can't reach the next.
        test::TempDir dir;
        auto built = build_database_url(std::nullopt, dir.path(), true);
        ASSERT_TRUE(built);
        // Other repairs (column additions, indexes) may still run; the face rows may not move.
        auto rows = [](Connection& pool) {
            std::string out;
            for (const char* table : {"faces", "faces_backup"}) {
                // Reads the three columns that both the old and the current layout have, so the
                // same query works before and after the start.
                auto listed = pool.query(std::string("SELECT id, path, file_hash FROM ") + table);
                EXPECT_TRUE(listed);
                if (!listed) continue;
                for (const auto& row : *listed) {
                    out += std::string(table) + " " + std::to_string(*row.at(0).integer()) + " " +
                           *row.at(1).text() + " " + *row.at(2).text() + "\n";
                }
            }
            return out;
        };
        std::string before;
        {
            // The setup runs after this opening has done its repairs. The broken state is first
            // met by the second opening below.
            auto pool = open_library(*built);
            ASSERT_TRUE(pool);
            ASSERT_TRUE(pool->execute_batch(c.setup));
            before = rows(*pool);
            ASSERT_TRUE(pool->close());
        }
        auto pool = open_library(*built);
        // The library must still open when the repair of the faces fails.
        ASSERT_TRUE(pool);
        EXPECT_EQ(rows(*pool), before);
        // The helper skips a table it can't read, so two empty texts would also be equal. These
        // counts make sure that the rows are there.
        EXPECT_EQ(number(*pool, "SELECT COUNT(*) FROM faces"), 1);
        EXPECT_EQ(number(*pool, "SELECT COUNT(*) FROM faces_backup"), 1);
    }
}

// The missing persons table makes its column addition fail. The kv column comes earlier in the
// list and is added again, the images column comes later and stays missing, and the folder index
// is rebuilt all the same.
TEST_F(SchemaRepair, ColumnAdditionsStopAtTheFirstFailureButIndexesAreBuilt) {
    ASSERT_TRUE(start().close());
    prepare(
        "DROP TABLE persons;"
        "DROP INDEX idx_images_meta_hash;"
        "ALTER TABLE images DROP COLUMN meta_hash;"
        "ALTER TABLE kv DROP COLUMN status;"
        "DROP INDEX idx_folders_path;");
    auto pool = start();
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM pragma_table_info('kv') WHERE name = 'status'"),
              1);
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM pragma_table_info('images') WHERE name = "
                           "'meta_hash'"),
              0);
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_folders_path'"),
              1);
}

// The table is current and only its record is gone. The start has to add the record without
// creating or rebuilding the table, which the row stored beforehand shows.
TEST_F(SchemaRepair, ForgottenMigrationIsRecordedWithoutTouchingItsTable) {
    {
        auto pool = start();
        ASSERT_TRUE(pool.execute_batch(
            "INSERT INTO faces (path, features, b_box, file_hash, rgba_hash, face_hash, "
            "created_at) VALUES ('/c/a.webp', '[]', '{}', 'H', 'R', 'F', 'now');"
            "DELETE FROM seaql_migrations WHERE version = 'm20241009_041100_faces';"));
        ASSERT_TRUE(pool.close());
    }
    auto pool = start();
    // The complete set is ten records, so the deleted one is back and none is doubled. A new
    // migration changes this number.
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM seaql_migrations"), 10);
    EXPECT_EQ(number(pool, "SELECT COUNT(*) FROM faces"), 1);
}

TEST_F(SchemaRepair, NullRgbaHashOfFacesReadsEmpty) {
    {
        auto pool = start();
        // rgba_hash is NOT NULL in the current layout, so use a file from before that rule.
        ASSERT_TRUE(pool.execute_batch(
            "ALTER TABLE faces RENAME TO faces_current;"
            "CREATE TABLE faces (id integer PRIMARY KEY AUTOINCREMENT, path varchar NOT NULL, "
            "person_id integer, features text NOT NULL, b_box text NOT NULL, file_hash varchar "
            "NOT NULL, face_hash varchar NOT NULL UNIQUE, emotion integer, created_at text NOT "
            "NULL, updated_at text, deleted_at text);"
            "DROP TABLE faces_current;"
            "INSERT INTO faces (path, features, b_box, file_hash, face_hash, created_at) VALUES "
            "('/c/a.webp', '[]', '{}', 'H', 'F', 'now');"));
        ASSERT_TRUE(pool.close());
    }
    auto pool = start();
    EXPECT_EQ(text(pool, "SELECT rgba_hash FROM faces"), "");
}

}  // namespace
}  // namespace tesvani::database
