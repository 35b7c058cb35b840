/*
 * Exercises a file reader that can hold a block from the start and one from the end, serve reads
 * at arbitrary offsets and map the whole file. The tests load blocks into their own buffers first,
 * then compare later reads and mappings with the bytes written, and finally look at the system
 * errors.
 */
#include "utils/block_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tesvani::utils {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the cycles, so byte 0 is 0 and
    // byte 256 is 1. A read from a wrong offset is then likely to show.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Every read, wherever it falls against the held blocks, gives the file's own bytes.
TEST(UtilsBlockFile, ReadsAnywhereGiveTheFileBytes) {
    test::TempDir dir;
    const auto content = pattern(400000);
    auto file = BlockFile::open(dir.write("large.bin", content));
    ASSERT_TRUE(file) << file.error().describe();
    EXPECT_EQ(file->length(), content.size());
    // With 400000 bytes, the head covers 0 to 131071 and the tail starts at 268928, leaving a gap
    // in the middle that neither buffer holds.
    std::vector<std::uint8_t> head(131072), tail(131072);
    ASSERT_EQ(file->read_block(0, head).value(), head.size());
    auto tail_at = file->offset_from_end(tail.size());
    ASSERT_TRUE(tail_at);
    EXPECT_EQ(*tail_at, content.size() - tail.size());
    ASSERT_EQ(file->read_block(*tail_at, tail).value(), tail.size());
    EXPECT_EQ(file->head().size(), head.size());

    struct Case {
        const char* name;
        std::uint64_t offset;
        std::size_t size;
    };
    // The cases fall inside, across and outside the held blocks: 131000 + 200 crosses the head's
    // end at 131072, and 268900 + 100 crosses the tail's start at 268928.
    const Case cases[] = {
        {"start of head", 0, 64},          {"end of head", 131072 - 10, 10},
        {"across head end", 131000, 200},  {"middle", 200000, 5000},
        {"across tail start", 268900, 100}, {"inside tail", 300000, 4096},
        {"to the end", 399990, 10},        {"past the end", 399990, 64},
        {"at the end", 400000, 8},         {"far past the end", 900000, 8},
        {"nothing", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out(c.size, 0xee);
        auto n = file->read_at(c.offset, out);
        ASSERT_TRUE(n);
        // A read over the end is shortened, not refused: 64 bytes at 399990 give 10, and an offset
        // at or after the end gives 0.
        const std::size_t expected =
            c.offset >= content.size() ? 0 : std::min<std::size_t>(c.size, content.size() - c.offset);
        ASSERT_EQ(*n, expected);
        // Clamping the offset keeps the content iterator within range when the case starts far
        // past the end.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected),
                               content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, content.size()))));
    }

    auto mapped = file->map();
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(std::equal(mapped->begin(), mapped->end(), content.begin(), content.end()));
}

TEST(UtilsBlockFile, SmallFilesAreServedAndMappedFromTheHead) {
    test::TempDir dir;
    const auto content = pattern(1000);
    auto file = BlockFile::open(dir.write("small.bin", content));
    ASSERT_TRUE(file);
    std::vector<std::uint8_t> head(content.size());
    ASSERT_EQ(file->read_block(0, head).value(), content.size());
    std::vector<std::uint8_t> out(50);
    EXPECT_EQ(file->read_at(980, out).value(), 20u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, content.begin() + 980));
    auto mapped = file->map();
    ASSERT_TRUE(mapped);
    // The head already holds the whole file, so the mapping is expected to be the caller's buffer
    // itself, not a copy. That buffer must therefore outlive the mapping's use.
    EXPECT_EQ(mapped->data(), head.data());
}

TEST(UtilsBlockFile, FailuresCarryTheSystemError) {
    test::TempDir dir;
    auto missing = BlockFile::open(dir / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
    EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);

    auto empty = BlockFile::open(dir.write("empty.bin", {}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);
    // An empty file opens normally but cannot be mapped.
    EXPECT_FALSE(empty->map());
    // Sixteen bytes before the end of an empty file lies before its start, which is reported as
    // EINVAL (22).
    auto before_start = empty->offset_from_end(16);
    ASSERT_FALSE(before_start);
    EXPECT_NE(before_start.error().message().find("(os error 22)"), std::string::npos);
}

}  // namespace
}  // namespace tesvani::utils
