/*
 * Checks the steps that turn generated names into file edits: path_fix cleans a path, target_paths
 * places it under a base folder, and edit_after fills in index numbers and resolves name
 * conflicts. Results are compared in order, because a target can depend on the entries planned
 * before it. The conflict cases use a temporary directory, since files already on disk influence
 * the chosen name.
 */
#include "native/task/plan.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tesvani::native::task {
namespace {

std::vector<std::string> targets(const std::vector<fs::FileEditTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.to);
    return out;
}

// All entries share one source and third field, so only the targets can make the results differ.
std::vector<PlannedPath> plan_of(const std::vector<std::string>& tos) {
    std::vector<PlannedPath> out;
    for (const auto& to : tos) out.push_back({"/src/x.jpg", to, "H"});
    return out;
}

TEST(NativeTaskPlan, PathFix) {
    // Each forbidden character becomes its own underscore, so six in a row give six. Empty
    // segments and .. also become an underscore, while trailing dots and spaces are dropped and
    // the drive colon is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"a:b?c", "a_b_c"}, {"name.", "name"},     {"../x", "_/x"},       {"C:/x", "C:/x"},
        {"a\\b", "a/b"},   {"a//b/", "a/_/b/_"},    {"x\x01<>|*\"y", "x______y"}, {"dots. . ", "dots"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(path_fix(input), expected);
    }
}

TEST(NativeTaskPlan, TargetStep) {
    // The outer slashes are stripped here rather than turned into underscores. Both .. segments
    // become underscores, which keeps the third target under /lib/p.
    const std::vector<std::string> generated = {"/2024/a.jpg/", ".", "../../escape.jpg"};
    EXPECT_EQ(target_paths("/lib/p/a.jpg", "H", generated, std::nullopt),
              (std::vector<PlannedPath>{{"/lib/p/a.jpg", "/lib/p/2024/a.jpg", "H"},
                                        {"/lib/p/a.jpg", "/lib/p/_", "H"},
                                        {"/lib/p/a.jpg", "/lib/p/_/_/escape.jpg", "H"}}));
    // A given base replaces the folder of the source file.
    EXPECT_EQ(target_paths("/lib/p/a.jpg", "H", {"b.jpg"}, std::string("/out")),
              (std::vector<PlannedPath>{{"/lib/p/a.jpg", "/out/b.jpg", "H"}}));
}

TEST(NativeTaskPlan, IndexNumberingPerFolder) {
    std::vector<std::string> ten(10, "/nonexistent-tesvani/p/{index}.jpg");
    const auto numbered = targets(edit_after(plan_of(ten), fs::Type::Copy, false));
    EXPECT_EQ(numbered[0], "/nonexistent-tesvani/p/1.jpg");
    EXPECT_EQ(numbered[2], "/nonexistent-tesvani/p/3.jpg");
    EXPECT_EQ(numbered[9], "/nonexistent-tesvani/p/10.jpg");
    // The counter belongs to the folder, not to the name pattern: in /n/a the x file takes 1 and
    // the y file takes 2, while /n/b starts again at 1. An index placeholder that forms a whole
    // folder segment is removed with its slash.
    EXPECT_EQ(targets(edit_after(plan_of({"/n/a/x_{index}.jpg", "/n/b/x_{index}.jpg", "/n/a/y_{index}.jpg",
                                          "/n/{index}/a.jpg"}),
                                 fs::Type::Rename, false)),
              (std::vector<std::string>{"/n/a/x_1.jpg", "/n/b/x_1.jpg", "/n/a/y_2.jpg", "/n/a.jpg"}));
    EXPECT_TRUE(edit_after({}, fs::Type::Copy, false).empty());
}

TEST(NativeTaskPlan, ConflictsOnDiskAndInThePlan) {
    test::TempDir t;
    const auto p = t.path().string();
    // Nothing is on disk yet, so the first entry keeps its name and only the repeat within the
    // plan gets a suffix.
    auto tasks = edit_after(plan_of({p + "/a.jpg", p + "/a.jpg"}), fs::Type::Copy, false);
    EXPECT_EQ(targets(tasks), (std::vector<std::string>{p + "/a.jpg", p + "/a_1.jpg"}));
    EXPECT_EQ(tasks[0].overwrite, false);
    EXPECT_EQ(tasks[0].type, fs::Type::Copy);

    // With a_1.jpg now on disk, the repeat skips to the next free number, 2.
    test::write_file(t / "a_1.jpg", "x");
    EXPECT_EQ(targets(edit_after(plan_of({p + "/a.jpg", p + "/a.jpg"}), fs::Type::Copy, false)),
              (std::vector<std::string>{p + "/a.jpg", p + "/a_2.jpg"}));
    test::write_file(t / "a.jpg", "x");
    // Both a.jpg and a_1.jpg exist now, so even the first entry moves, to a_2.jpg. The doubled
    // slash still counts as the same target, which pushes the second to a_3.jpg.
    EXPECT_EQ(targets(edit_after(plan_of({p + "/a.jpg", p + "//a.jpg"}), fs::Type::Copy, false)),
              (std::vector<std::string>{p + "/a_2.jpg", p + "/a_3.jpg"}));

    // With overwrite nothing moves, repeats included.
    auto kept = edit_after(plan_of({p + "/a.jpg", p + "/a.jpg"}), fs::Type::Rename, true);
    EXPECT_EQ(targets(kept), (std::vector<std::string>{p + "/a.jpg", p + "/a.jpg"}));
    EXPECT_EQ(kept[1].overwrite, true);
}

}  // namespace
}  // namespace tesvani::native::task
