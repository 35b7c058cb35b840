/*
 * Plans file edits from an in-memory source and compares the target paths that come out. A plan
 * takes an album or a folder, fetches its images, expands a path template for each and returns
 * tasks without carrying them out. The cases fix how blank values, lists of tags, failed lookups
 * and folder prefixes shape those paths, and when a plan is empty rather than an error.
 */
#include "native/task/edit.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace tesvani::native::task {
namespace {

// Answers the planner's lookups from plain maps that each test fills in. An id or hash that is
// absent from `members`, `persons` or `albums_of` yields an empty list, while an absent album name
// yields an empty optional.
class FakeSource : public EditSource {
public:
    std::map<std::int32_t, std::string> albums;
    std::map<std::int32_t, std::vector<EditImage>> members;
    std::vector<EditImage> images;
    std::map<std::string, std::vector<std::string>> persons;
    std::map<std::string, std::vector<std::string>> albums_of;
    bool persons_fail = false;
    // Counts the album and image lookups; the person and album-name lookups by hash are not
    // counted.
    int calls = 0;

    utils::Result<std::optional<std::string>> album_name(std::int32_t id) override {
        ++calls;
        auto it = albums.find(id);
        if (it == albums.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    utils::Result<std::vector<EditImage>> album_images(std::int32_t id) override {
        ++calls;
        return members[id];
    }
    utils::Result<std::vector<EditImage>> images_under(const std::string&) override {
        ++calls;
        return images;  // deliberately unfiltered: the planner checks the prefix itself
    }
    utils::Result<std::vector<std::string>> person_names(const std::string& hash) override {
        if (persons_fail) return utils::Error("no such table: persons");
        return persons[hash];
    }
    utils::Result<std::vector<std::string>> album_names(const std::string& hash) override {
        return albums_of[hash];
    }
};

// A failed plan turns into a single "error: ..." entry, so it cannot equal an expected list and
// its text appears in the test output.
std::vector<std::string> targets(const utils::Result<std::vector<fs::FileEditTask>>& tasks) {
    std::vector<std::string> out;
    if (!tasks) return {"error: " + tasks.error().describe()};
    for (const auto& t : *tasks) out.push_back(t.to);
    return out;
}

using Targets = std::vector<std::string>;

EditImage at(std::string path, std::string hash) {
    EditImage image;
    image.path = std::move(path);
    image.file_hash = std::move(hash);
    return image;
}

TEST(NativeTaskEdit, UnknownOperationsPlanNothing) {
    FakeSource source;
    source.albums[1] = "A";
    // "Copy" shows that the operation name is case-sensitive, and "none" that a known name may
    // still plan nothing.
    for (const char* ops : {"none", "Copy", "move"}) {
        SCOPED_TRACE(ops);
        EXPECT_EQ(targets(album_edit({1, std::nullopt, "{filename}", ops, {}, {}}, source)), Targets{});
        EXPECT_EQ(targets(folder_edit({"/", std::nullopt, "{filename}", ops, {}, {}, {}}, source)), Targets{});
    }
    // The operation is checked before the source is asked for anything.
    EXPECT_EQ(source.calls, 0);
}

TEST(NativeTaskEdit, AlbumEdit) {
    FakeSource source;
    // The padding around the name must be gone from the target, where the folder is "Trip".
    source.albums = {{1, " Trip "}, {2, "Empty"}};
    // The tag text "sea; ;beach;" holds two usable tags, since blank pieces are dropped. With one
    // usable person, that makes 1 x 2 = 2 targets for the one image.
    source.members[1] = {{"/n/p/a.jpg", "H1", " Oslo ", "", "sea; ;beach;", path_template::DateTime{2024, 3, 5}}};
    source.persons["H1"] = {"Ann", " "};

    // An unknown album is an error, but a known album without images is just an empty plan.
    auto missing = album_edit({9, std::nullopt, "x", "copy", {}, {}}, source);
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error().message(), "album not found");
    EXPECT_EQ(targets(album_edit({2, std::nullopt, "x", "copy", {}, {}}, source)), Targets{});

    EXPECT_EQ(targets(album_edit({1, "/out", "{album}/{year}/{person}/{tag}/{location}/{camera}{file_stem}.{ext}",
                                  "copy", {}, {}},
                                 source)),
              (Targets{"/out/Trip/2024/Ann/sea/Oslo/a.jpg", "/out/Trip/2024/Ann/beach/Oslo/a.jpg"}));
    // A blank base keeps each target in its image's folder, "/" flattened.
    EXPECT_EQ(targets(album_edit({1, "   ", "{year}/{month}/{filename}", "rename", {}, {}}, source)),
              (Targets{"/n/p/2024_03_a.jpg"}));
    // A failed person lookup does not fail the plan; the placeholder falls back to "_".
    source.persons_fail = true;
    EXPECT_EQ(targets(album_edit({1, "/out", "{person}", "copy", {}, {}}, source)), (Targets{"/out/_"}));
}

TEST(NativeTaskEdit, FolderEditSelection) {
    test::TempDir t;
    const auto root = (t / "my_photos").string();
    std::filesystem::create_directories(root);
    FakeSource source;
    // The last two paths must be rejected: "my_photos2" merely starts with the folder's name, and
    // "myXphotos" would match if "_" were taken as the one-character wildcard of SQL LIKE. The
    // source returns all four, so the planner has to drop them.
    source.images = {at(root + "/a.jpg", "A"), at(root + "/sub/b.jpg", "B"), at(root + "2/c.jpg", "C"),
                     at((t / "myXphotos" / "d.jpg").string(), "D")};
    source.albums_of["A"] = {" Holiday "};

    // A trailing slash on the folder must not change the selection.
    for (const auto& from : {root, root + "/"}) {
        SCOPED_TRACE(from);
        EXPECT_EQ(targets(folder_edit({from, "/out", "{album}/{filename}", "copy", false, {}, {}}, source)),
                  (Targets{"/out/Holiday/a.jpg"}));
        // With the fifth value true, images in subfolders are taken too; with false, just those
        // directly in the folder.
        EXPECT_EQ(targets(folder_edit({from, "/out", "{filename}", "copy", true, {}, {}}, source)),
                  (Targets{"/out/a.jpg", "/out/b.jpg"}));
    }
    EXPECT_EQ(targets(folder_edit({(t / "missing").string(), "/out", "{filename}", "copy", true, {}, {}}, source)),
              Targets{});
}

TEST(NativeTaskEdit, OverwriteForcedOnlyForFolderRenameWithBlankTemplate) {
    test::TempDir t;
    const auto root = t.path().string();
    FakeSource source;
    source.images = {at(root + "/a.jpg", "A")};
    source.albums[1] = "A";
    source.members[1] = source.images;
    // The file has to exist so that its wanted name is already taken, by itself.
    test::write_file(t / "a.jpg", "x");

    // The request passes false for overwrite, yet the planned task carries true.
    auto folder = folder_edit({root, std::nullopt, "  ", "rename", {}, false, {}}, source);
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->size(), 1u);
    EXPECT_EQ((*folder)[0].overwrite, true);
    EXPECT_EQ((*folder)[0].to, root + "/a.jpg");  // renamed onto itself: nothing happens

    // Without overwrite a file already at its wanted name is left alone.
    auto album = album_edit({1, std::nullopt, "  ", "rename", false, {}}, source);
    ASSERT_TRUE(album);
    EXPECT_TRUE(album->empty());
}

}  // namespace
}  // namespace tesvani::native::task
