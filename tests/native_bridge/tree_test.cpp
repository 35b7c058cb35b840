/*
 * Tests folder trees in two halves: building them from path strings with literal input, and
 * reading them from real folders in a temporary directory, with and without ignore rules. Expected
 * trees are written out with a small node builder, or flattened to a sorted path list where only
 * the set of folders matters. The numbering rule is the same in both halves: the root's id is the
 * number of paths found, and the nodes below it count on from there.
 */
#include "native_bridge/fs.h"
#include "native_bridge/tree.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace tesvani::native_bridge {
namespace {
namespace stdfs = std::filesystem;

DirNode node(int id, int level, std::string path, std::string name, std::vector<DirNode> children = {}) {
    return DirNode{id, level, std::move(path), std::move(name), std::move(children)};
}

// Every path in a tree, depth first.
std::vector<std::string> all_paths(const DirNode& root) {
    std::vector<std::string> out;
    // A std::function, because the lambda has to call itself by name.
    std::function<void(const DirNode&)> walk = [&](const DirNode& n) {
        out.push_back(n.path);
        for (const auto& c : n.children) walk(c);
    };
    walk(root);
    // Directory iteration has no fixed order, so sorting is what makes the lists comparable;
    // expected lists must be written in byte order, with "/.hidden" before "/a".
    std::sort(out.begin(), out.end());
    return out;
}

TEST(NativeBridgeTree, NormalizePath) {
    // Backslashes become slashes, runs collapse to one and a trailing slash goes, except when the
    // slash is the whole path.
    const std::pair<const char*, const char*> cases[] = {
        {"/data//photos/", "/data/photos"}, {"C:\\x\\\\y", "C:/x/y"}, {"/", "/"},
        {"a/b", "a/b"},                     {"", ""},                 {"\\\\srv\\share", "/srv/share"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(tree::normalize_path(input), expected);
    }
}

TEST(NativeBridgeTree, BuildsIdsLevelsAndIntermediateNodes) {
    // Four paths go in, so the root is 4 and the folders below it are 5, 6 and 7; levels start at
    // 1 on the root.
    const auto expected = node(4, 1, "/data/photos", "photos",
                               {node(5, 2, "/data/photos/2020", "2020",
                                     {node(6, 3, "/data/photos/2020/summer", "summer")}),
                                node(7, 2, "/data/photos/2021", "2021")});
    EXPECT_EQ(tree::build_tree_from_paths({"/data/photos", "/data/photos/2020",
                                           "/data/photos/2020/summer", "/data/photos/2021"},
                                          "/data/photos"),
              expected);
    // Unclean spellings give the same nodes; entries outside the root only count for the id.
    EXPECT_EQ(tree::build_tree_from_paths({"\\data\\photos", "/data//photos/2020/",
                                           "/data/photos/2020\\summer", "/data/photos/2021"},
                                          "/data/photos/"),
              expected);
    EXPECT_EQ(tree::build_tree_from_paths({"/other/x"}, "/data/photos"),
              node(1, 1, "/data/photos", "photos"));

    // "/r/a" is not in the list but is created as the parent of "/r/a/b". With one path the root
    // is 1, so "a" gets 2 and "b" gets 3.
    const auto implied = tree::build_tree_from_paths({"/r/a/b"}, "/r");
    ASSERT_EQ(implied.children.size(), 1u);
    EXPECT_EQ(implied.children[0], node(2, 2, "/r/a", "a", {node(3, 3, "/r/a/b", "b")}));
    // Nothing follows the slash, so the name is empty, and the root is not added as its own child.
    EXPECT_EQ(tree::build_tree_from_paths({"/"}, "/"), node(1, 1, "/", ""));
}

TEST(NativeBridgeTree, JsonKeysInOrder) {
    // ordered_json keeps insertion order; plain json would sort the keys and put "children" first.
    nlohmann::ordered_json j = node(1, 1, "/r", "r", {node(2, 2, "/r/a", "a")});
    EXPECT_EQ(j.dump(), R"({"id":1,"level":1,"path":"/r","name":"r","children":[)"
                        R"({"id":2,"level":2,"path":"/r/a","name":"a","children":[]}]})");
}

TEST(NativeBridgeFs, WalksFoldersSkippingLinksBelowTheRoot) {
    test::TempDir t;
    const auto root = t / "lib";
    for (auto sub : {"a/deep", "b", ".hidden"}) stdfs::create_directories(root / sub);
    // A plain file, which must not show up among the folders.
    test::write_file(root / "a" / "file.jpg", "x");
    stdfs::create_directory_symlink(root, root / "a" / "loop");  // a loop back to the root
    stdfs::create_directory_symlink(t / "lib" / "b", root / "link_to_b");
    stdfs::create_directory_symlink(root, t / "root_link");

    const auto r = root.string();
    const std::vector<std::string> expected = {r, r + "/.hidden", r + "/a", r + "/a/deep", r + "/b"};
    auto trees = fs::read_dir_trees({r, (t / "root_link").string(), (t / "missing").string()}, false, {});
    ASSERT_EQ(trees.size(), 3u);
    EXPECT_EQ(all_paths(trees[0]), expected);
    EXPECT_EQ(trees[0].id, 5);
    // A root that is itself a link is followed.
    EXPECT_EQ(all_paths(trees[1]).size(), expected.size());
    // A missing root still takes its place in the result, so trees line up with the roots passed
    // in.
    EXPECT_TRUE(trees[2].children.empty());
    EXPECT_TRUE(fs::read_dir_trees({}, true, {}).empty());
}

TEST(NativeBridgeFs, IgnoreRules) {
    test::TempDir t;
    const auto root = t / "lib";
    for (auto sub : {"keep", "skip/inner", "cache"}) stdfs::create_directories(root / sub);
    const auto r = root.string();
    using config::IgnoreKind;
    struct Case {
        const char* name;
        std::vector<config::IgnoreConfig> rules;
        std::vector<std::string> expected;
    };
    // The empty rule must be skipped, since as a substring it would match every path and drop all
    // the folders.
    const Case cases[] = {
        {"no rules", {}, {r, r + "/cache", r + "/keep", r + "/skip", r + "/skip/inner"}},
        {"substring drops the folder and below", {{"skip", IgnoreKind::None}}, {r, r + "/cache", r + "/keep"}},
        // The glob drops only the folder; it comes back as the parent of what is kept.
        {"glob on the folder only", {{"*/skip", IgnoreKind::Glob}},
         {r, r + "/cache", r + "/keep", r + "/skip", r + "/skip/inner"}},
        {"regex", {{"ca[c]he$", IgnoreKind::Regex}}, {r, r + "/keep", r + "/skip", r + "/skip/inner"}},
        {"bad regex and empty rule skipped", {{"(", IgnoreKind::Regex}, {"", IgnoreKind::None}},
         {r, r + "/cache", r + "/keep", r + "/skip", r + "/skip/inner"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config settings;
        settings.scan_option = config::ScanConfig{};
        // scan_option has to hold a value before its rules can be set through it.
        settings.scan_option->ignore = c.rules;
        auto trees = fs::read_dir_trees({r}, true, settings);
        ASSERT_EQ(trees.size(), 1u);
        EXPECT_EQ(all_paths(trees[0]), c.expected);
        // Without the filter flag the configured rules play no part.
        EXPECT_EQ(all_paths(fs::read_dir_trees({r}, false, settings)[0]).size(), 5u);
    }
    // The glob has to match up to the end of the path, so "/x/skip/inner" is not ignored on its
    // own.
    EXPECT_TRUE(fs::is_ignored("/x/skip", {{"*/skip", IgnoreKind::Glob}}));
    EXPECT_FALSE(fs::is_ignored("/x/skip/inner", {{"*/skip", IgnoreKind::Glob}}));
}

}  // namespace
}  // namespace tesvani::native_bridge
