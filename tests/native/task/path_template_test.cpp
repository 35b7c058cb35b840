/*
 * Checks how a Template expands into target paths. Most cases set a format and some values, call
 * paths with a source path and optional fallback words, and compare the whole returned list, so
 * the order and number of results count as much as their text. Other cases cover splitting a file
 * name, joining fallback words and reading those words from a JSON request.
 */
#include "native/task/path_template.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesvani::native::task::path_template {
namespace {

using Paths = std::vector<std::string>;

TEST(NativeTaskPathTemplate, FileStemExt) {
    using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // The last dot splits the name, so a.tar.gz gives a.tar and gz. A missing half is nullopt, not
    // an empty string, and a trailing slash is ignored.
    const std::pair<const char*, Split> cases[] = {
        {"/p/IMG_1.jpg", {"IMG_1", "jpg"}}, {"/p/.bashrc", {std::nullopt, "bashrc"}},
        {"/p/a.", {"a", std::nullopt}},    {"/p/notes", {"notes", std::nullopt}},
        {"/p/a.tar.gz", {"a.tar", "gz"}},   {"/", {std::nullopt, std::nullopt}},
        {"/p/..", {std::nullopt, std::nullopt}}, {"/p/x.jpg/", {"x", "jpg"}},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_stem_ext(path), expected);
    }
}

TEST(NativeTaskPathTemplate, EveryPlaceholder) {
    Template t;
    t.format = "{year}-{month}-{day} {hour}.{minute}.{second}.{millisecond}/{location}/{camera}/"
               "{album}/{person}/{tag}/{filename}|{file_stem}|{ext}|{type}";
    t.album = {{"Trip"}};
    t.person = {{"Ann"}};
    t.tag = {{"sea"}};
    t.location = "Oslo";
    t.camera = "X100";
    // The last field is in nanoseconds: 45'000'000 prints as 045. The other parts are padded to
    // two digits.
    t.date_time = DateTime{2024, 3, 5, 7, 8, 9, 45'000'000};
    EXPECT_EQ(t.paths("/p/IMG_1.jpg", std::nullopt),
              (Paths{"2024-03-05 07.08.09.045/Oslo/X100/Trip/Ann/sea/IMG_1.jpg|IMG_1|jpg|"}));

    Template dated;
    dated.format = "{year}-{month}-{day}_{file_stem}.{ext}";
    dated.date_time = DateTime{2024, 3, 5, 0, 0, 0, 0};
    EXPECT_EQ(dated.paths("/p/IMG_1.jpg", std::nullopt), Paths{"2024-03-05_IMG_1.jpg"});
    // Without a date the date placeholders become empty but the literal text between them stays,
    // leaving two hyphens and the underscore.
    dated.date_time.reset();
    EXPECT_EQ(dated.paths("/p/IMG_1.jpg", std::nullopt), Paths{"--_IMG_1.jpg"});
}

TEST(NativeTaskPathTemplate, CombinationsAndDuplicates) {
    Template t;
    t.format = "{album}/{person}/{filename}";
    t.album = {{"A", "B"}};
    t.person = {{"X", "Y"}};
    // The lists are combined with the album varying slowest: two albums times two persons give
    // four paths.
    EXPECT_EQ(t.paths("/p/f.jpg", std::nullopt), (Paths{"A/X/f.jpg", "A/Y/f.jpg", "B/X/f.jpg", "B/Y/f.jpg"}));
    // The album list still holds two values, but the format no longer names it, so each person
    // gives one path, not two equal ones.
    t.format = "{person}/{filename}";
    EXPECT_EQ(t.paths("/p/f.jpg", std::nullopt), (Paths{"X/f.jpg", "Y/f.jpg"}));
    t.format = "  ";
    EXPECT_EQ(t.paths("/p/f.jpg", std::nullopt), Paths{"f.jpg"});
    t.format = "{type}";
    EXPECT_EQ(t.paths("/p/f.jpg", std::nullopt), Paths{"."});
    // The first .. cancels a; the second has nothing left to cancel and stays in front.
    t.format = "a/../../b/./c";
    EXPECT_EQ(t.paths("/p/f.jpg", std::nullopt), Paths{"../b/c"});
}

TEST(NativeTaskPathTemplate, Fallbacks) {
    Template t;
    t.format = "{album}|{person}|{tag}|{location}|{camera}|{filename}|{file_stem}";
    // The path / has no file name, so only the name and stem fall back to a built-in word; the
    // other five stay empty.
    EXPECT_EQ(t.paths("/", std::nullopt), Paths{"|||||unknown|unknown"});

    DefaultPlaceholder english{"unknown", "album", std::nullopt, "who", std::nullopt, "tag"};
    EXPECT_EQ(t.paths("/p/f.jpg", english), Paths{"unknown_album|unknown_who|unknown_tag|unknown|unknown|f.jpg|f"});
    // The unknown word is trimmed and joined here without the underscore seen in unknown_album. It
    // also replaces the built-in word for a missing name.
    DefaultPlaceholder chinese{" 未知 ", "相册", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(t.paths("/", chinese), Paths{"未知相册|未知|未知|未知|未知|未知|未知"});
    // The album word has no effect without an unknown word to put before it.
    DefaultPlaceholder no_unknown{std::nullopt, "album", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(t.paths("/p/f.jpg", no_unknown), Paths{"|||||f.jpg|f"});

    EXPECT_EQ(DefaultPlaceholder::unkown_value(" n1 ", "x"), "n1x");
    EXPECT_EQ(DefaultPlaceholder::unkown_value("ab", "  "), "ab");
    EXPECT_EQ(DefaultPlaceholder::unkown_value("  ", "x"), "");
}

TEST(NativeTaskPathTemplate, ReadsFallbacksFromTheRequest) {
    auto read = read_default_placeholder(std::string_view(R"({"album": "A", "unknown": "U", "format": "{album}"})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->album, "A");
    EXPECT_EQ(read->unknown, "U");
    EXPECT_FALSE(read->person || read->tag || read->camera || read->location);
    auto none = read_default_placeholder(std::string_view(R"({"format": "x"})"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->unknown || none->album);
    EXPECT_FALSE(read_default_placeholder(std::string_view(R"({"album": 3})")));
    // A repeated key is refused when it is one of the fallback words, yet accepted for format,
    // which is not read here.
    EXPECT_FALSE(read_default_placeholder(std::string_view(R"({"tag": "a", "tag": "b"})")));
    EXPECT_TRUE(read_default_placeholder(std::string_view(R"({"format": "a", "format": "b"})")));
}

}  // namespace
}  // namespace tesvani::native::task::path_template
