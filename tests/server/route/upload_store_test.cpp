/*
 * Checks how uploaded bytes and streamed temporary files get their final names in an upload
 * folder. Each test works in its own temporary directory, places content under a given hash and
 * extension, and compares the returned name and the folder's files with what it expects. The cases
 * cover equal content, different content under one name, a name held by a symbolic link, several
 * threads at once, and a temporary file that must be gone afterwards.
 */
#include "server/route/upload_store.h"

#include "support/temp_dir.h"
#include "utils/hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace tesvani::server::route::upload {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// The span only borrows the string's storage, so the string must live as long as the span is read.
// A literal passed in lives to the end of the full expression, which covers the place_bytes call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(ServerRouteUploadStore, DifferentFilesWithOneQuickHashAreBothKept) {
    test::TempDir t;
    // Same size, head and tail; only the middle differs, which the quick hash never reads.
    std::string first(600 * 1024, 'x');
    std::string second = first;
    second[300 * 1024] = 'y';
    const auto hash = utils::hash::quick_hash(bytes_of(first));
    // Guards the premise: with two different hashes the second upload would find a free name and
    // the clash would never be tried.
    ASSERT_EQ(hash, utils::hash::quick_hash(bytes_of(second)));

    const std::pair<const std::string*, std::string> uploads[] = {
        {&first, hash + ".jpg"},    // free name
        {&second, hash + "_1.jpg"}, // clash with other bytes
        {&first, hash + ".jpg"},    // same bytes again: reused
        {&second, hash + "_1.jpg"},
    };
    // The rows build on one another, as the second clashes only because the first has left its
    // file in the folder.
    for (const auto& [content, expected] : uploads) {
        auto name = place_bytes(bytes_of(*content), t / "upload", hash, "jpg");
        ASSERT_TRUE(name) << name.error().describe();
        EXPECT_EQ(*name, expected);
        EXPECT_EQ(read_file(t / "upload" / *name), *content);
    }
    EXPECT_EQ(names_in(t / "upload"), (std::set<std::string>{hash + ".jpg", hash + "_1.jpg"}));

    auto bare = place_bytes(bytes_of("plain"), t / "upload", "ABC", std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, "ABC");
}

TEST(ServerRouteUploadStore, NeverFollowsOrReplacesWhatHoldsTheName) {
    test::TempDir t;
    test::write_file(t / "elsewhere" / "secret", "secret");
    fs::create_directories(t / "upload");
    fs::create_symlink(t / "elsewhere" / "secret", t / "upload" / "H.png");
    // The link's target holds the same bytes as this upload, so a comparison through the link
    // would find them equal and reuse H.png. The suffix shows that the link itself counts as a
    // clash.
    auto name = place_bytes(bytes_of("secret"), t / "upload", "H", "png");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "H_1.png");
    EXPECT_TRUE(fs::is_symlink(t / "upload" / "H.png"));
    EXPECT_EQ(read_file(t / "elsewhere" / "secret"), "secret");
}

TEST(ServerRouteUploadStore, ConcurrentUploadsShareOneCompleteFile) {
    test::TempDir t;
    const std::string content(512 * 1024, 'p');
    const auto hash = utils::hash::quick_hash(bytes_of(content));
    std::vector<std::string> names(8);
    {
        // The threads join when this vector leaves the inner block, so names is complete before it
        // is read. Each thread writes its own element and needs no lock.
        std::vector<std::jthread> uploads;
        for (std::size_t i = 0; i < names.size(); ++i) {
            uploads.emplace_back([&, i] {
                auto name = place_bytes(bytes_of(content), t / "upload", hash, "jpg");
                // An error text lands in the set compared below, so one failed upload fails the
                // test with its reason.
                names[i] = name ? *name : name.error().describe();
            });
        }
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>{hash + ".jpg"});
    EXPECT_EQ(read_file(t / "upload" / (hash + ".jpg")), content);
    // No temporary file is left behind.
    EXPECT_EQ(names_in(t / "upload"), std::set<std::string>{hash + ".jpg"});
}

TEST(ServerRouteUploadStore, PlacesAStreamedTemporaryFileAndRemovesIt) {
    test::TempDir t;
    test::write_file(t / "upload" / ".part", "streamed");
    auto name = place_file(t / "upload" / ".part", t / "upload", "S", "gif");
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "S.gif");
    EXPECT_EQ(names_in(t / "upload"), std::set<std::string>{"S.gif"});
    EXPECT_EQ(read_file(t / "upload" / "S.gif"), "streamed");
}

}  // namespace
}  // namespace tesvani::server::route::upload
