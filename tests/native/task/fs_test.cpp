/*
 * Drives the file operations beneath the edit tasks on real folders, from the JSON form of a task
 * down to copy, move, remove and undo. Without overwrite a taken name leads to a numbered one
 * beside it, with overwrite the old file is replaced, and a step that fails must leave both source
 * and target as they were. Tests therefore compare file contents and also count directory entries,
 * which exposes leftovers under unexpected names. Two tests let threads compete for one free name,
 * where both contents have to survive.
 */
#include "native/task/fs.h"

#include "support/temp_dir.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <barrier>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace tesvani::native::task::fs {
namespace {
namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(NativeTaskFs, JsonForm) {
    const FileEditTask task{Type::Copy, "/a/x.jpg", "/b/x.jpg", std::nullopt};
    // Comparing the text fixes the order of the keys, and shows that an unset `overwrite` is
    // written as null rather than left out.
    EXPECT_EQ(task_to_json(task).dump(), R"({"type":"copy","from":"/a/x.jpg","to":"/b/x.jpg","overwrite":null})");
    // Reading does not depend on the order of the keys.
    auto back = task_from_json(nlohmann::json::parse(R"({"to":"/b","from":"/a","type":"rename","overwrite":true})"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (FileEditTask{Type::Rename, "/a", "/b", true}));

    // An empty expectation means the input must be refused. Besides the plain string, an object
    // with the kind as its key and null as its value is accepted, and names are case-sensitive.
    const std::pair<const char*, std::optional<Type>> kinds[] = {
        {R"("none")", Type::None},   {R"("rename")", Type::Rename}, {R"("remove")", Type::Remove},
        {R"("copy")", Type::Copy},   {R"({"copy": null})", Type::Copy}, {R"("Copy")", std::nullopt},
        {R"("move")", std::nullopt}, {"3", std::nullopt},
    };
    for (const auto& [text, expected] : kinds) {
        SCOPED_TRACE(text);
        auto kind = type_from_json(nlohmann::json::parse(text));
        if (expected) {
            ASSERT_TRUE(kind);
            EXPECT_EQ(*kind, *expected);
        } else {
            ASSERT_TRUE(kind.has_error());
            EXPECT_NE(kind.error().message().find("expected one of `none`, `rename`, `remove`, `copy`"),
                      std::string::npos);
        }
    }
    EXPECT_NE(type_from_json("move").error().message().find("unknown variant `move`"), std::string::npos);
    // This object has neither `to` nor `overwrite`, and is refused rather than filled up with
    // defaults.
    EXPECT_TRUE(task_from_json(nlohmann::json::parse(R"({"type":"copy","from":"/a"})")).has_error());
}

TEST(NativeTaskFs, ParseFileStemAndConflictNames) {
    // The number is what follows the last underscore, and repeated underscores before it are
    // dropped. A plus sign is accepted but a minus sign is not. 99999999999 does not fit 32 bits,
    // so the whole stem is kept with number 0, as for a stem without a number.
    const std::tuple<const char*, const char*, std::uint32_t> stems[] = {
        {"IMG_0001", "IMG", 1}, {"a__3", "a", 3},  {"trip_+7", "trip", 7}, {"photo", "photo", 0},
        {"x_", "x_", 0},        {"x_-1", "x_-1", 0}, {"x_99999999999", "x_99999999999", 0},
    };
    for (const auto& [stem, base, n] : stems) {
        SCOPED_TRACE(stem);
        EXPECT_EQ(parse_file_stem(stem), (std::pair<std::string, std::uint32_t>{base, n}));
    }
    test::TempDir t;
    for (auto name : {"IMG_0001.jpg", "IMG_2.jpg", "photo.jpg", "notes", ".hidden"}) write_file(t / name, "x");
    // IMG_0001 splits into IMG and 1, so the next try is IMG_2.jpg, which is taken, and then
    // IMG_3.jpg. The leading zeros are lost.
    EXPECT_EQ(fs::conflict_rename(t / "IMG_0001.jpg"), t / "IMG_3.jpg");
    EXPECT_EQ(fs::conflict_rename(t / "photo.jpg"), t / "photo_1.jpg");
    // A name without an extension still gets the dot.
    EXPECT_EQ(fs::conflict_rename(t / "notes"), t / "notes_1.");
    // The whole of ".hidden" is treated as the extension, so the number goes in front of it with
    // an empty stem.
    EXPECT_EQ(fs::conflict_rename(t / ".hidden"), t / "_1.hidden");
    // A free path comes back unchanged.
    EXPECT_EQ(fs::conflict_rename(t / "free.jpg"), t / "free.jpg");
}

TEST(NativeTaskFs, RunFailsOnMissingSourceAndSkipsSamePath) {
    test::TempDir t;
    for (auto type : {Type::Rename, Type::Copy, Type::Remove}) {
        auto r = FileEditTask{type, (t / "missing").string(), (t / "to").string(), true}.run();
        EXPECT_TRUE(r.has_error());
    }
    // A missing source must be noticed before anything is created at the target.
    EXPECT_FALSE(stdfs::exists(t / "to"));
    write_file(t / "a" / "b", "x");
    // The same file under another spelling, with a doubled slash, a "." part and a trailing slash.
    // Compared as plain text the two paths would differ, and overwriting would turn the file on
    // itself.
    const auto spelled = t.path().string() + "//a/./b/";
    for (auto type : {Type::Rename, Type::Copy}) {
        EXPECT_TRUE((FileEditTask{type, (t / "a" / "b").string(), spelled, true}.run()));
    }
    EXPECT_EQ(read_file(t / "a" / "b"), "x");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t / "a"), stdfs::directory_iterator()), 1);
}

TEST(NativeTaskFs, CopyAndMoveFilesWithConflicts) {
    test::TempDir t;
    write_file(t / "src.jpg", "new");
    write_file(t / "p" / "IMG_0001.jpg", "old");
    // The last argument is `overwrite`. The name is taken and IMG_0001 carries the number 1, so
    // the copy becomes IMG_2.jpg.
    ASSERT_TRUE(fs::copy(t / "src.jpg", t / "p" / "IMG_0001.jpg", false));
    EXPECT_EQ(read_file(t / "p" / "IMG_2.jpg"), "new");
    EXPECT_EQ(read_file(t / "p" / "IMG_0001.jpg"), "old");

    ASSERT_TRUE(fs::copy(t / "src.jpg", t / "p" / "IMG_0001.jpg", true));
    EXPECT_EQ(read_file(t / "p" / "IMG_0001.jpg"), "new");
    ASSERT_TRUE(fs::copy(t / "src.jpg", t / "deep" / "er" / "x.jpg", false));  // parents created
    EXPECT_EQ(read_file(t / "deep" / "er" / "x.jpg"), "new");

    write_file(t / "m.jpg", "moved");
    write_file(t / "q" / "m.jpg", "there");
    ASSERT_TRUE(fs::rename(t / "m.jpg", t / "q" / "m.jpg", false));
    // A name without a number starts at 1.
    EXPECT_EQ(read_file(t / "q" / "m_1.jpg"), "moved");
    EXPECT_EQ(read_file(t / "q" / "m.jpg"), "there");
    write_file(t / "m.jpg", "replaces");
    ASSERT_TRUE(fs::rename(t / "m.jpg", t / "q" / "m.jpg", true));
    EXPECT_EQ(read_file(t / "q" / "m.jpg"), "replaces");
    EXPECT_FALSE(stdfs::exists(t / "m.jpg"));
}

TEST(NativeTaskFs, OverwriteKeepsTargetWhenTheNewFileCannotBePlaced) {
    test::TempDir t;
    write_file(t / "src.jpg", "new");
    write_file(t / "target" / "inside", "kept");  // a folder where the file should go
    // A move and a copy must both fail here, and both leave the source and the folder's content
    // alone.
    for (bool move : {false, true}) {
        SCOPED_TRACE(move);
        auto r = move ? fs::rename(t / "src.jpg", t / "target", true) : fs::copy(t / "src.jpg", t / "target", true);
        EXPECT_TRUE(r.has_error());
        EXPECT_EQ(read_file(t / "target" / "inside"), "kept");
        EXPECT_EQ(read_file(t / "src.jpg"), "new");
    }
    // No staging leftovers beside the target.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path()), stdfs::directory_iterator()), 2);
}

TEST(NativeTaskFs, FolderTrees) {
    test::TempDir t;
    write_file(t / "a" / "x" / "one.jpg", "1");
    write_file(t / "a" / "x" / "both.jpg", "from a");
    write_file(t / "a" / "x" / "sub" / "two.jpg", "2");
    write_file(t / "b" / "x" / "both.jpg", "from b");

    ASSERT_TRUE(fs::rename(t / "a" / "x", t / "b" / "x", false));  // trees merge
    EXPECT_FALSE(stdfs::exists(t / "a" / "x"));
    EXPECT_EQ(read_file(t / "b" / "x" / "one.jpg"), "1");
    EXPECT_EQ(read_file(t / "b" / "x" / "both.jpg"), "from b");
    // Merging applies the conflict rule to each file: one.jpg moves under its own name, while
    // both.jpg exists on both sides and the incoming one is numbered.
    EXPECT_EQ(read_file(t / "b" / "x" / "both_1.jpg"), "from a");
    EXPECT_EQ(read_file(t / "b" / "x" / "sub" / "two.jpg"), "2");

    // Folder onto a file without overwrite: the copy moves the file aside, the move avoids it.
    write_file(t / "c" / "x", "file");
    ASSERT_TRUE(fs::copy(t / "b" / "x", t / "c" / "x", false));
    // The file "x" has no extension, hence the trailing dot in its new name.
    EXPECT_EQ(read_file(t / "c" / "x_1."), "file");
    EXPECT_EQ(read_file(t / "c" / "x" / "one.jpg"), "1");
    write_file(t / "d" / "x", "file");
    ASSERT_TRUE(fs::rename(t / "c" / "x", t / "d" / "x", false));
    EXPECT_EQ(read_file(t / "d" / "x"), "file");
    // Here the folder takes the numbered name instead, trailing dot included, and the file keeps
    // "x".
    EXPECT_EQ(read_file(t / "d" / "x_1." / "sub" / "two.jpg"), "2");
    // With overwrite the file gives way, but only to a complete folder.
    ASSERT_TRUE(fs::copy(t / "d" / "x_1.", t / "d" / "x", true));
    EXPECT_EQ(read_file(t / "d" / "x" / "one.jpg"), "1");
}

TEST(NativeTaskFs, RefusesFolderIntoItsOwnSubtree) {
    test::TempDir t;
    write_file(t / "a" / "one.jpg", "1");
    stdfs::create_directory_symlink(t / "a", t / "alias");
    // The second and third pairs go through the symlink, so comparing the paths as written would
    // not show that the target lies inside the source. The target folders do not exist yet, so the
    // link has to be resolved from the part of the path that does.
    const std::pair<stdfs::path, stdfs::path> cases[] = {
        {t / "a", t / "a" / "inner"},
        {t / "a", t / "alias" / "inner" / "deeper"},
        {t / "alias", t / "a" / "x"},
    };
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(to.string());
        for (auto type : {Type::Copy, Type::Rename}) {
            auto r = FileEditTask{type, from.string(), to.string(), false}.run();
            ASSERT_TRUE(r.has_error());
            EXPECT_NE(r.error().message().find("into itself"), std::string::npos);
        }
    }
    // The refusal must come before any target folder is created.
    EXPECT_FALSE(stdfs::exists(t / "a" / "inner"));
    EXPECT_EQ(read_file(t / "a" / "one.jpg"), "1");
    // A sibling whose name starts the same is not inside.
    ASSERT_TRUE(fs::copy(t / "a", t / "a-copy", false));
    EXPECT_EQ(read_file(t / "a-copy" / "one.jpg"), "1");
}

TEST(NativeTaskFs, RemoveLeavesFoldersHoldingFiles) {
    test::TempDir t;
    write_file(t / "full" / "deep" / "er" / "f", "x");
    stdfs::create_directories(t / "empty" / "a" / "b");
    stdfs::create_directories(t / "empty" / "c");
    // Removing a folder that still holds a file reports success and leaves the tree in place.
    ASSERT_TRUE(fs::remove(t / "full"));
    EXPECT_TRUE(stdfs::exists(t / "full" / "deep" / "er" / "f"));
    // `value_or(false)` makes an error count as a failure here.
    EXPECT_EQ(fs::is_dir_empty_recursive(t / "empty").value_or(false), true);
    ASSERT_TRUE(fs::remove(t / "empty"));
    EXPECT_FALSE(stdfs::exists(t / "empty"));
    // Removing something absent is a success, but asking whether it is empty is an error.
    EXPECT_TRUE(fs::remove(t / "never-there"));
    EXPECT_TRUE(fs::is_dir_empty_recursive(t / "never-there").has_error());
    // The remove task deletes a whole tree, files included.
    ASSERT_TRUE((FileEditTask{Type::Remove, (t / "full").string(), "", std::nullopt}.run()));
    EXPECT_FALSE(stdfs::exists(t / "full"));
}


// Every file below `root` as relative path -> content.
std::map<std::string, std::string> files_under(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A missing root sets `ec` and gives an empty map instead of throwing. Folders are not listed,
    // so an empty folder left behind does not show up here and needs a separate entry count.
    for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) out[it->path().lexically_relative(root).string()] = read_file(it->path());
    }
    return out;
}

TEST(NativeTaskFs, RacingMovesToOneFreeNameLoseNothing) {
    test::TempDir t;
    constexpr int rounds = 2000;
    // The two movers and the main thread meet at both barriers in each round.
    std::barrier start(3);
    std::barrier done(3);
    // Each mover writes just its own slot, and the main thread touches the slots while the movers
    // wait, so no lock is needed.
    std::vector<std::string> errors(2);
    auto mover = [&](int who) {
        for (int round = 0; round < rounds; ++round) {
            start.arrive_and_wait();
            const auto from = t / (who == 0 ? "a.jpg" : "b.jpg");
            if (auto r = fs::rename(from, t / "out" / "IMG.jpg", false); !r) errors[who] = r.error().describe();
            done.arrive_and_wait();
        }
    };
    std::jthread first(mover, 0);
    std::jthread second(mover, 1);
    // The movers wait on every round, so a fault is counted rather than ending the loop early.
    int faulty_rounds = 0;
    std::string first_fault;
    for (int round = 0; round < rounds; ++round) {
        stdfs::remove_all(t / "out");
        // The round number in the content keeps a file of an earlier round from passing for one of
        // this round.
        const auto a = "A" + std::to_string(round);
        const auto b = "B" + std::to_string(round);
        write_file(t / "a.jpg", a);
        write_file(t / "b.jpg", b);
        start.arrive_and_wait();
        done.arrive_and_wait();
        // A multiset ignores which mover got which name but still counts duplicates, so a lost or
        // doubled file shows up.
        std::multiset<std::string> contents;
        for (const auto& [name, content] : files_under(t / "out")) contents.insert(content);
        if (errors == std::vector<std::string>(2) && contents == std::multiset<std::string>{a, b}) continue;
        if (faulty_rounds++ == 0) first_fault = fmt::format("round {}: {} files, {} {}", round, contents.size(), errors[0], errors[1]);
        // Clears the slots so that one error does not make the following rounds look faulty too.
        errors.assign(2, "");
    }
    EXPECT_EQ(faulty_rounds, 0) << first_fault;
}

TEST(NativeTaskFs, CopiesRacingToOneFreeNameLoseNothing) {
    test::TempDir t;
    // Copies leave their sources in place, so writing them once is enough for the whole loop.
    write_file(t / "a.jpg", "A");
    write_file(t / "b.jpg", "B");
    for (int round = 0; round < 300; ++round) {
        stdfs::remove_all(t / "out");
        std::jthread first([&] { EXPECT_TRUE(fs::copy(t / "a.jpg", t / "out" / "IMG.jpg", false)); });
        std::jthread second([&] { EXPECT_TRUE(fs::copy(t / "b.jpg", t / "out" / "IMG.jpg", false)); });
        // Both threads must end before the folder is read. With new threads in each round and no
        // barrier, the assertion below can leave the loop without stranding anyone.
        first.join();
        second.join();
        std::multiset<std::string> contents;
        for (const auto& [name, content] : files_under(t / "out")) contents.insert(content);
        ASSERT_EQ(contents, (std::multiset<std::string>{"A", "B"})) << "round " << round;
    }
}

// A folder move whose last entry cannot be placed (its target path is over the system's length
// limit) must put every file back, and the file it was to replace too.
TEST(NativeTaskFs, FolderMoveThatFailsPartWayPutsEverythingBack) {
    test::TempDir t;
    // Deep enough that short names still fit under the target but a 250-byte name does not.
    auto deep = t / "deep";
    while (deep.string().size() < 3700) deep /= std::string(200, 'd');
    // Each loop step adds 201 characters, so the loop ends between 3700 and 3900. One more
    // component, 49 to 249 characters long, brings the path to exactly 3950 and stays within the
    // usual limit of 255 bytes for a name.
    deep /= std::string(3950 - deep.string().size() - 1, 'e');
    ASSERT_EQ(deep.string().size(), 3950u);
    // Just the parent is created, since the first case needs the target itself to be free.
    stdfs::create_directories(deep.parent_path());

    // a.jpg under the target gives 3950 + 1 + 5 = 3956 characters and fits. The long name has 250,
    // which gives 4201 and passes the Linux path limit of 4096.
    const std::map<std::string, std::string> photos = {
        {"a.jpg", "a"}, {"b.jpg", "b"}, {"sub/c.jpg", "c"}, {std::string(246, 'z') + ".jpg", "last"}};
    struct Case {
        const char* name;
        bool target_is_file;
        bool overwrite;
    };
    for (const Case& c : {Case{"new folder", false, false}, Case{"onto a file, overwrite", true, true},
                          Case{"onto a file", true, false}}) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, content] : photos) write_file(t / "src" / name, content);
        if (c.target_is_file) write_file(deep, "in the way");
        auto r = fs::rename(t / "src", deep, c.overwrite);
        ASSERT_TRUE(r.has_error());
        // Files that had already been moved must be back under their old names with their old
        // content.
        EXPECT_EQ(files_under(t / "src"), photos);
        if (c.target_is_file) {
            EXPECT_EQ(read_file(deep), "in the way");
        } else {
            EXPECT_FALSE(stdfs::exists(deep));
        }
        // Nothing hidden or half-moved is left beside the target.
        EXPECT_EQ(std::distance(stdfs::directory_iterator(deep.parent_path()), stdfs::directory_iterator()),
                  c.target_is_file ? 1 : 0);
        // Resets both sides for the next case; removing a target that does not exist is not an
        // error.
        stdfs::remove_all(t / "src");
        stdfs::remove(deep);
    }
}

TEST(NativeTaskFs, MovesAcrossFileSystemsWithoutReplacing) {
    test::TempDir t;
    // On Linux this is normally a memory-backed file system of its own.
    const stdfs::path other = "/dev/shm";
    struct stat a {}, b {};
    // The device numbers have to differ for the test to mean anything: the system's rename cannot
    // cross file systems, so the move has to copy the data and then delete the source.
    if (::stat(t.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system to move to";
    }
    const auto target = other / ("tesvani-move-" + t.path().filename().string());
    write_file(target / "IMG.jpg", "there");
    write_file(t / "IMG.jpg", "moved");
    ASSERT_TRUE(fs::rename(t / "IMG.jpg", target / "IMG.jpg", false));
    EXPECT_FALSE(stdfs::exists(t / "IMG.jpg"));
    EXPECT_EQ(files_under(target), (std::map<std::string, std::string>{{"IMG.jpg", "there"}, {"IMG_1.jpg", "moved"}}));
    write_file(t / "IMG.jpg", "replaces");
    ASSERT_TRUE(fs::rename(t / "IMG.jpg", target / "IMG.jpg", true));
    EXPECT_EQ(files_under(target), (std::map<std::string, std::string>{{"IMG.jpg", "replaces"}, {"IMG_1.jpg", "moved"}}));
    // The target lies outside the temporary directory, whose cleanup does not reach it.
    stdfs::remove_all(target);
}

TEST(NativeTaskFs, JournalUndoesEachKindOfTask) {
    test::TempDir t;
    for (auto type : {Type::Rename, Type::Copy, Type::Remove}) {
        for (bool overwrite : {false, true}) {
            SCOPED_TRACE(std::string(type_name(type)) + (overwrite ? " overwrite" : ""));
            stdfs::remove_all(t / "w");
            write_file(t / "w" / "a.jpg", "a");
            write_file(t / "w" / "out" / "a.jpg", "old");
            // The snapshot is compared twice: it must differ after the task and match again after
            // the undo.
            const auto before = files_under(t / "w");
            {
                Journal journal;
                auto used = FileEditTask{type, (t / "w" / "a.jpg").string(), (t / "w" / "out" / "a.jpg").string(), overwrite}
                                .run(journal);
                ASSERT_TRUE(used);
                // Proves that the task changed something; otherwise an undo that does nothing
                // would pass.
                EXPECT_NE(files_under(t / "w"), before);
                ASSERT_TRUE(journal.undo());
            }
            // Checked once the journal is gone, so whatever its destruction does is covered as
            // well.
            EXPECT_EQ(files_under(t / "w"), before);
            // The snapshot lists regular files alone, so this count also catches a folder left
            // beside the target.
            EXPECT_EQ(std::distance(stdfs::directory_iterator(t / "w" / "out"), stdfs::directory_iterator()), 1);
        }
    }
}

}  // namespace
}  // namespace tesvani::native::task::fs
