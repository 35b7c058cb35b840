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
    auto staged = Staged::write(path, 3, two_rows(), 5);
    ASSERT_TRUE(staged) << staged.error().describe();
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
    EXPECT_EQ(table->norms()[0], 5.0F);
    // An open table survives the replacement of its file.
    auto replaced = Staged::write(path, 3, {}, 0);
    ASSERT_TRUE(replaced && replaced->commit());
    EXPECT_EQ(table->hash(0), "abc");
    EXPECT_EQ(open(path)->rows(), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(VectorTableFile, BadColumnsAndBadFilesAreRefused) {
    test::TempDir dir;
    Columns short_row = two_rows();
    short_row.matrix.pop_back();
    EXPECT_FALSE(Staged::write(dir / "a.table", 3, short_row, 0));
    EXPECT_FALSE(Staged::write(dir / "a.table", 0, {}, 0));
    // A refused or dropped write leaves nothing behind.
    { auto dropped = Staged::write(dir / "b.table", 3, two_rows(), 2); }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    auto good = Staged::write(dir / "good.table", 3, two_rows(), 2);
    ASSERT_TRUE(good && good->commit());
    std::string bytes = test::read_file(dir / "good.table");
    const auto variant = [&](const std::string& name, std::string content) {
        test::write_file(dir / name, content);
        return dir / name;
    };
    std::string foreign = bytes;
    foreign[0] = 'X';
    std::string version = bytes;
    version[8] = 9;
    std::string offsets = bytes;
    offsets[64 + 8 + 8] = 99;  // the second hash offset beyond the hash bytes
    struct Case {
        const char* name;
        fs::path path;
    };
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

TEST(VectorTableFile, LeftOversAreTemporaryFilesOfOtherProcesses) {
    EXPECT_TRUE(is_left_over("image_embedding.table.tmp-1-0"));
    EXPECT_TRUE(is_left_over(fmt::format("face_feature.table.tmp-{}1-0", ::getpid())));
    EXPECT_FALSE(is_left_over(fmt::format("face_feature.table.tmp-{}-7", ::getpid())));
    EXPECT_FALSE(is_left_over("image_embedding.table"));
}

}  // namespace
}  // namespace tesvani::vector::table_file
