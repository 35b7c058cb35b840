/*
 * Checks how extension lists are cleaned up and how images are counted below folders, including
 * through symbolic links.
 */
#include "utils/dir/walker.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>

namespace tesvani::utils::dir::walker {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(UtilsDirWalker, PrepareExtensions) {
    struct Case {
        const char* name;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // "JPG, *png,,jpeg" splits at the commas into three usable entries, and the separate "jpg"
    // merges with the lowered JPG. From "*.webp" only the star goes, so the dot remains in the
    // result.
    const Case cases[] = {
        {"split, trim, strip stars, lower, dedupe", {"JPG, *png,,jpeg", "jpg"}, {"jpeg", "jpg", "png"}},
        {"dot after stars is kept", {"*.webp"}, {".webp"}},
        {"unicode spaces trimmed", {"\u3000HEIC\u00A0, \tgif \n"}, {"gif", "heic"}},
        {"only empties", {"", " , ,*"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sorting both sides alike leaves the order of the result out of the check.
        EXPECT_EQ(sorted(prepare_extensions(c.input)), c.expected);
    }
}

TEST(UtilsDirWalker, CountsImagesBelowFolders) {
    namespace stdfs = std::filesystem;
    test::TempDir t;
    const auto a = t / "a";
    const auto inner = a / "inner";
    test::write_file(a / "photo.JPG", "x");
    test::write_file(a / ".jpg", "x");  // no extension
    test::write_file(a / "archive.jpg.zip", "x");
    test::write_file(inner / "b.png", "x");
    test::write_file(t / "elsewhere" / "c.jpeg", "x");
    stdfs::create_symlink(t / "elsewhere" / "c.jpeg", a / "link.jpeg");
    stdfs::create_directory_symlink(t / "elsewhere", a / "linked_folder");
    // This link leads from inner back to its own ancestor, so a walk that follows links without
    // noticing repeats would not end by itself.
    stdfs::create_directory_symlink(a, inner / "loop");

    const std::vector<std::string> formats = {"jpg, png", "*JPEG"};
    // link.jpeg, linked_folder/c.jpeg, photo.JPG, inner/b.png; the loop is not walked again.
    EXPECT_EQ(count_files_in_dirs({a.string()}, formats), 4u);
    // Each root is counted separately, so naming a twice gives 4 + 4. From inner, b.png is found
    // directly and the other three through loop. A missing folder adds 0 and a plain file given as
    // root counts as 1.
    EXPECT_EQ(count_files_in_dirs({a.string(), a.string(), inner.string(), (t / "missing").string(),
                                   (a / "photo.JPG").string()},
                                  formats),
              4u + 4u + 4u + 0u + 1u);  // inner reaches a's images through its link
    // Only the last extension decides, so archive.jpg.zip is a zip and did not count as a jpg
    // above.
    EXPECT_EQ(count_files_in_dirs({a.string()}, {"zip"}), 1u);
    EXPECT_EQ(count_files_in_dirs({}, formats), 0u);
}

}  // namespace
}  // namespace tesvani::utils::dir::walker
