/*
 * Checks that tables of ids, hashes and float rows survive the trip to disk and back, and that
 * damaged files are refused. A table is made either whole, through Staged::write, or piecemeal,
 * through Filling::start, place and finish. Both give a staged table that takes its final name on
 * commit, after which open reads it. The piecemeal way is held to the bytes of the whole one.
 * Tests work in their own temporary folder, so counting its entries also shows whether stray files
 * remain.
 */
#include "vector/table_file.h"

#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tesvani::vector::table_file {
namespace {

namespace fs = std::filesystem;

// Two rows of dimension 3, (3, 4, 0) and (0, 0, 2), with a negative id and an empty hash as edge
// cases. The row count comes from the ids, so the matrix must hold 2 * 3 = 6 values.
Columns two_rows() {
    Columns c;
    c.ids = {7, -3};
    c.hashes = {"abc", ""};
    c.matrix = {3, 4, 0, 0, 0, 2};
    return c;
}

TEST(VectorTableFile, WrittenTablesReadBackWhole) {
    test::TempDir dir;
    const fs::path path = dir / "t.table";
    // The source row count, 5, differs from the 2 rows held, so reading one back for the other
    // would show.
    auto staged = Staged::write(path, 3, two_rows(), 5);
    ASSERT_TRUE(staged) << staged.error().describe();
    // Until commit, nothing may be visible under the final name.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(staged->commit());
    auto table = open(path);
    ASSERT_TRUE(table) << table.error().describe();
    EXPECT_EQ(table->rows(), 2u);
    EXPECT_EQ(table->dimension(), 3u);
    EXPECT_EQ(table->source_rows(), 5u);
    EXPECT_EQ(table->id(1), -3);
    EXPECT_EQ(table->hash(0), "abc");
    EXPECT_EQ(table->hash(1), "");
    EXPECT_EQ(table->row(1)[2], 2.0F);
    // The norm is that of row 0: sqrt(3 * 3 + 4 * 4) = 5.
    EXPECT_EQ(table->norms()[0], 5.0F);
    // An open table survives the replacement of its file.
    auto replaced = Staged::write(path, 3, {}, 0);
    ASSERT_TRUE(replaced && replaced->commit());
    EXPECT_EQ(table->hash(0), "abc");
    EXPECT_EQ(open(path)->rows(), 0u);
    // One entry means that the replacement left no temporary file beside the table.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(VectorTableFile, BadColumnsAndBadFilesAreRefused) {
    test::TempDir dir;
    Columns short_row = two_rows();
    // Five values are left where two rows of dimension 3 need six.
    short_row.matrix.pop_back();
    EXPECT_FALSE(Staged::write(dir / "a.table", 3, short_row, 0));
    // A dimension of 0 is refused even when there are no rows.
    EXPECT_FALSE(Staged::write(dir / "a.table", 0, {}, 0));
    // A refused or dropped write leaves nothing behind.
    { auto dropped = Staged::write(dir / "b.table", 3, two_rows(), 2); }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    auto good = Staged::write(dir / "good.table", 3, two_rows(), 2);
    ASSERT_TRUE(good && good->commit());
    std::string bytes = test::read_file(dir / "good.table");
    // Writes one altered copy under its own name, so the cases do not overwrite each other.
    const auto variant = [&](const std::string& name, std::string content) {
        test::write_file(dir / name, content);
        return dir / name;
    };
    std::string foreign = bytes;
    foreign[0] = 'X';
    std::string version = bytes;
    version[8] = 9;
    std::string offsets = bytes;
    // The hashes take 3 bytes in all ("abc" and an empty one), so 99 points past their end.
    offsets[64 + 8 + 8] = 99;  // the second hash offset beyond the hash bytes
    struct Case {
        const char* name;
        fs::path path;
    };
    // The last case joins an empty name to the folder, which yields the folder itself rather than
    // a file.
    const Case cases[] = {
        {"missing", dir / "missing.table"},
        {"short", variant("short.table", bytes.substr(0, 40))},
        {"truncated", variant("truncated.table", bytes.substr(0, bytes.size() - 1))},
        {"longer", variant("longer.table", bytes + "x")},
        {"foreign", variant("foreign.table", foreign)},
        {"other version", variant("version.table", version)},
        {"damaged offsets", variant("offsets.table", offsets)},
        {"folder", dir / ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(open(c.path));
    }
}

// A table filled in place while its source is read has the bytes of one written whole, also
// when the source gave other rows than were counted or the rows are wanted at another path.
TEST(VectorTableFile, AFilledTableIsTheTableWrittenWhole) {
    Columns rows;
    rows.ids = {4, 9, 11, 30};
    rows.hashes = {"a", "bcd", "", "efghijklm"};
    rows.matrix = {1, 2, 0, 3, 4, 0, 0.5F, -1, 2, 9, 9, 9};  // dimension 3
    // The hash lengths add up to 1 + 3 + 0 + 9 = 13.
    const std::uint64_t hash_bytes = 13;
    struct Case {
        const char* name;
        std::uint64_t planned_rows;
        std::uint64_t planned_hash_bytes;
        std::size_t placed;  // rows placed first, the rest given with their matrix
        const char* target;
    };
    // Planned counts may be too high or too low. With 13 - 9 = 4 planned hash bytes, for example,
    // the last hash no longer fits the plan, yet the result must be the same.
    const Case cases[] = {
        {"as counted", 4, hash_bytes, 4, "t.table"},
        {"a row skipped", 5, hash_bytes + 2, 4, "t.table"},
        {"more rows than counted", 2, 4, 2, "t.table"},
        {"longer hashes than counted", 4, hash_bytes - 9, 4, "t.table"},
        {"nothing placed", 4, hash_bytes, 0, "t.table"},
        {"another path", 4, hash_bytes, 4, "u.table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto whole = Staged::write(dir / "whole.table", 3, rows, 7);
        ASSERT_TRUE(whole && whole->commit());

        {
            auto filling = Filling::start(dir / "t.table", 3, c.planned_rows, c.planned_hash_bytes);
            ASSERT_TRUE(filling) << filling.error().describe();
            // Placed in two runs, the later first, as ranges finishing out of order are.
            const std::span<const float> matrix(rows.matrix);
            // With 4 rows placed, rows 2 and 3 go in before rows 0 and 1. With none placed, both
            // runs are empty and place must still succeed.
            const std::size_t split = c.placed / 2;
            EXPECT_TRUE(filling->place(split, matrix.subspan(split * 3, (c.placed - split) * 3)));
            EXPECT_TRUE(filling->place(0, matrix.subspan(0, split * 3)));
            if (c.placed < 4) {
                // Rows past the planned count are turned down: with 2 planned, placing at row 2
                // fails, while with 4 planned and none placed before, it succeeds. These rows come
                // again with their matrix below, so the table is complete either way.
                EXPECT_EQ(filling->place(c.placed, matrix.subspan(c.placed * 3)),
                          c.planned_rows >= 4);
            }
            // The first part has no matrix because its rows are already placed; the second brings
            // its own values. Either part may be empty.
            ColumnsView parts[2];
            parts[0].ids = std::span<const std::int32_t>(rows.ids).subspan(0, c.placed);
            parts[0].hashes = std::span<const std::string>(rows.hashes).subspan(0, c.placed);
            parts[1].ids = std::span<const std::int32_t>(rows.ids).subspan(c.placed);
            parts[1].hashes = std::span<const std::string>(rows.hashes).subspan(c.placed);
            parts[1].matrix = matrix.subspan(c.placed * 3);
            // The source row count must be the 7 given to the whole table, or the bytes would
            // differ.
            auto staged = std::move(*filling).finish(dir / c.target, parts, 7);
            ASSERT_TRUE(staged) << staged.error().describe();
            ASSERT_TRUE(staged->commit());
            EXPECT_EQ(staged->table().rows(), 4u);
            EXPECT_EQ(staged->table().hash(3), "efghijklm");
            EXPECT_TRUE(test::read_file(dir / c.target) == test::read_file(dir / "whole.table"));
        }
        // The planned file is gone when the rows went elsewhere.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
}

TEST(VectorTableFile, LeftOversAreTemporaryFilesOfOtherProcesses) {
    EXPECT_TRUE(is_left_over("image_embedding.table.tmp-1-0"));
    // Appending a 1 to this process's id gives another id that starts with the same digits, so
    // comparing only the beginning would wrongly take the file as its own.
    EXPECT_TRUE(is_left_over(fmt::format("face_feature.table.tmp-{}1-0", ::getpid())));
    // A temporary file with this process's own id may belong to a write still under way, so it
    // does not count as left over.
    EXPECT_FALSE(is_left_over(fmt::format("face_feature.table.tmp-{}-7", ::getpid())));
    EXPECT_FALSE(is_left_over("image_embedding.table"));
}

}  // namespace
}  // namespace tesvani::vector::table_file
