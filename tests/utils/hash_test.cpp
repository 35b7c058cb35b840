/*
 * Checks the quick file hash against the same chain of t1ha0 calls written out in the test. Each
 * step's result seeds the next: first the size, then the path text, then the content, which is
 * read whole up to 262144 bytes and beyond that only as its first and last 131072 bytes. The
 * buffer hash follows the same chain without the path. The final value is printed as hexadecimal
 * text.
 */
#include "utils/hash.h"

#include "support/temp_dir.h"

#include <t1ha/t1ha.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace tesvani::utils::hash {
namespace {

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // The second term shifts the sequence every 251 bytes, so it does not simply repeat every 256
    // and a block read from the wrong offset is likely to show.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

std::uint64_t size_seed(std::uint64_t size) {
    std::array<std::uint8_t, 8> be{};
    // Writes the size with the highest byte first, whatever the machine's byte order: a size of 1
    // becomes seven zero bytes and a 1.
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    return t1ha::t1ha0(be.data(), be.size(), 42);
}

// The chain written out step by step: size block, path text, then whole content or head + tail.
std::string expected_file_hash(const std::string& path, const std::string& content) {
    std::uint64_t h = size_seed(content.size());
    h = t1ha::t1ha0(path.data(), path.size(), h);
    if (content.size() <= 262144) {
        h = t1ha::t1ha0(content.data(), content.size(), h);
    } else {
        h = t1ha::t1ha0(content.data(), 131072, h);
        // For 262145 bytes the tail starts at 131073, one past the end of the head.
        h = t1ha::t1ha0(content.data() + content.size() - 131072, 131072, h);
    }
    return to_hex(h);
}

TEST(UtilsHash, FileHashChainsSizePathAndContent) {
    test::TempDir dir;
    // Includes the empty file and both sides of the limit where whole reading gives way to head
    // and tail.
    const std::size_t sizes[] = {0, 1, 1000, 262144, 262145, 1000003};
    for (auto size : sizes) {
        SCOPED_TRACE(size);
        const auto path = dir / ("f" + std::to_string(size));
        const auto content = pattern(size);
        test::write_file(path, content);
        auto got = quick_file_hash(path);
        ASSERT_TRUE(got) << got.error().describe();
        EXPECT_EQ(*got, expected_file_hash(path.string(), content));
        ASSERT_EQ(got->size(), 16u);
        for (char c : *got) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << *got;
    }
}

TEST(UtilsHash, LargeFileReadsOnlyHeadAndTail) {
    test::TempDir dir;
    const auto path = dir / "large.bin";
    // 262145 bytes leave exactly the byte at offset 131072 unread; 262144 are read whole.
    for (std::size_t size : {std::size_t{262145}, std::size_t{262144}}) {
        SCOPED_TRACE(size);
        auto content = pattern(size);
        test::write_file(path, content);
        auto before = quick_file_hash(path);
        // Flipping bits with a non-zero mask is certain to change the byte.
        content[131072] = static_cast<char>(content[131072] ^ 0x5A);
        test::write_file(path, content);
        auto after = quick_file_hash(path);
        ASSERT_TRUE(before && after);
        // The two hashes may agree only for the larger size, where the changed byte lies between
        // head and tail.
        EXPECT_EQ(*before == *after, size > 262144);
    }
}

TEST(UtilsHash, PathTakesPartAsGiven) {
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "same");
    test::write_file(dir / "b.jpg", "same");
    auto a = quick_file_hash(dir / "a.jpg");
    auto b = quick_file_hash(dir / "b.jpg");
    // This names the same file as the first call, but the extra "." changes the path text and so
    // the hash. Callers must spell a path the same way each time to get the same value.
    auto a_again = quick_file_hash(dir.path() / "." / "a.jpg");
    ASSERT_TRUE(a && b && a_again);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *a_again);
}

TEST(UtilsHash, MissingFileIsAnError) {
    test::TempDir dir;
    auto r = quick_file_hash(dir / "missing.jpg");
    ASSERT_TRUE(r.has_error());
    // The outer message names the file, while the root cause is the system's own text for the
    // failure.
    EXPECT_NE(r.error().message().find("missing.jpg"), std::string::npos);
    EXPECT_EQ(r.error().root_cause(), "No such file or directory");
}

TEST(UtilsHash, BufferHashMixesNoPath) {
    test::TempDir dir;
    // Covers the empty buffer, one hashed whole and one long enough for head and tail.
    for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        const auto content = pattern(size);
        const std::vector<std::uint8_t> bytes(content.begin(), content.end());
        std::uint64_t h = size_seed(size);
        if (size <= 262144) {
            h = t1ha::t1ha0(bytes.data(), size, h);
        } else {
            h = t1ha::t1ha0(bytes.data(), 131072, h);
            h = t1ha::t1ha0(bytes.data() + size - 131072, 131072, h);
        }
        EXPECT_EQ(quick_hash(bytes), to_hex(h));
        test::write_file(dir / "f", content);
        auto file = quick_file_hash(dir / "f");
        ASSERT_TRUE(file);
        // The bytes are the same, so the path mixed into the file's hash makes the difference.
        EXPECT_NE(*file, quick_hash(bytes));
    }
}

TEST(UtilsHash, HexIsSixteenUpperCaseDigits) {
    // Leading zeros are kept, which gives the text the same length for any value.
    EXPECT_EQ(to_hex(0), "0000000000000000");
    EXPECT_EQ(to_hex(0x0ABCDEF012345678ull), "0ABCDEF012345678");
    EXPECT_EQ(to_hex(~0ull), "FFFFFFFFFFFFFFFF");
}

}  // namespace
}  // namespace tesvani::utils::hash
