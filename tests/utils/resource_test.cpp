/*
 * Lookup of program files and model weights is checked through real folders, a changed
 * TESVANI_WORK_DIR and a changed current directory. The order of the folder lists is fixed first,
 * then search is tried on lists of its own, and then the public lookups are run while files appear
 * in one folder after another. Environment and current directory belong to the whole process, so
 * scoped objects put them back.
 */
#include "utils/resource.h"

#include "utils/dir.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace tesvani::utils::resource {
namespace {
namespace fs = std::filesystem;

// Changes the process's current directory for one scope.
class ScopedCwd {
public:
    // The old directory is read before the change, since members are initialised before the body
    // runs.
    explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(UtilsResource, FolderSequences) {
    test::TempDir work;
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    const auto exe = dir::executable_folder();
    ASSERT_TRUE(exe);
    // The order is the priority: work folder, current directory, the program's folder, then the
    // system folder.
    const std::vector<fs::path> resources = {work.path(), "./", *exe, "/usr/lib/Tesvani"};
    const std::vector<fs::path> weights = {work / "weights", "weights", *exe / "weights",
                                           "/usr/lib/Tesvani/weights"};
    EXPECT_EQ(resource_folders(), resources);
    EXPECT_EQ(weights_folders(), weights);
}

TEST(UtilsResource, EarlierFolderThenEarlierNameWins) {
    test::TempDir t;
    const std::vector<fs::path> folders = {t / "first", t / "second"};
    test::write_file(t / "first" / "tokenizer.json", "");
    test::write_file(t / "second" / "tokenizer.bin", "");
    test::write_file(t / "second" / "tagger.onnx", "");
    test::write_file(t / "second" / "tagger.bin", "");
    fs::create_directories(t / "second" / "image_embedding.onnx");  // a folder counts too

    struct Case {
        const char* name;
        std::span<const std::string_view> names;
        std::optional<std::string> expected;
    };
    // The first row tells the two loops apart: going through names first could find
    // "tokenizer.bin" in the second folder, but the first folder must win with "tokenizer.json".
    const Case cases[] = {
        {"earlier folder beats earlier name", TOKENIZER_NAMES, (t / "first" / "tokenizer.json").string()},
        {"earlier name within a folder", TAGGER_NAMES, (t / "second" / "tagger.bin").string()},
        {"folder of that name", IMAGE_EMBEDDING_NAMES, (t / "second" / "image_embedding.onnx").string()},
        {"nothing", TEXT_EMBEDDING_NAMES, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search(folders, c.names), c.expected);
    }
}

TEST(UtilsResource, WeightsLookupThroughWorkAndCurrentDir) {
    test::TempDir work;
    test::TempDir current;
    test::ScopedEnv w("TESVANI_WORK_DIR", work.path().string());
    ScopedCwd cwd(current.path());

    // Both temporary folders are still empty. The program's folder and the system folder are
    // searched too, so this result needs them to hold no weights either.
    auto missing = try_weights_path(TOKENIZER_NAMES);
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error().message(), "path not found");
    const auto none = checkout();
    EXPECT_FALSE(none.image || none.text || none.tokenizer || none.tagger);
    check();  // logs only; must not fail

    // In the current directory's "weights" the path stays relative.
    test::write_file(current / "weights" / "tokenizer.json", "");
    // The folder is listed as plain "weights", so the answer is not made absolute and holds only
    // while the current directory stays the same.
    EXPECT_EQ(try_weights_path(TOKENIZER_NAMES).value_or(""), "weights/tokenizer.json");
    test::write_file(work / "weights" / "tokenizer.json", "");
    // The current directory still has its copy, so this shows that the work folder goes first.
    EXPECT_EQ(try_weights_path({"tokenizer.bin", "tokenizer.json"}).value_or(""),
              (work / "weights" / "tokenizer.json").string());

    test::write_file(current / "libonnxruntime.so", "");
    // The current directory is listed as "./", which stays in front of the answer.
    EXPECT_EQ(try_path({"libonnxruntime.so"}), "./libonnxruntime.so");
    test::write_file(work / "libonnxruntime.so", "");
    EXPECT_EQ(try_path({"libonnxruntime.so"}), (work / "libonnxruntime.so").string());

    test::write_file(work / "weights" / "tagger.onnx", "");
    const auto found = checkout();
    EXPECT_EQ(found.tokenizer, (work / "weights" / "tokenizer.json").string());
    EXPECT_EQ(found.tagger, (work / "weights" / "tagger.onnx").string());
    // Kinds without a file stay empty and do not spoil the ones that were found.
    EXPECT_FALSE(found.image || found.text);

    EXPECT_EQ(arroy(), (work / "data" / "arroy").string());
    // Asking for the path must not create the folder.
    EXPECT_FALSE(fs::exists(work / "data" / "arroy"));
}

TEST(UtilsResource, NoWorkDirStopsTheSearch) {
    test::ScopedEnv w("TESVANI_WORK_DIR", std::nullopt);
    const auto exe = dir::executable_folder();
    ASSERT_TRUE(exe);
    // With one of these beside the program, the failure expected below cannot be relied on.
    for (auto marker : {"onnxruntime.dll", "onnxruntime.so", "infomap.exe", "infomap"}) {
        if (fs::exists(*exe / marker)) GTEST_SKIP() << "the program folder holds " << marker;
    }
    test::TempDir t;
    fs::create_directories(t / "gone");
    // Declared after the temporary folder, so it is destroyed first and the process has left
    // before the folder is deleted.
    ScopedCwd cwd(t / "gone");
    fs::remove(t / "gone");  // the current directory can no longer be read

    EXPECT_FALSE(dir::current_dir());
    EXPECT_FALSE(try_path({"libonnxruntime.so"}));
    auto r = try_weights_path(TOKENIZER_NAMES);
    ASSERT_TRUE(r.has_error());
    // The message differs from "path not found", so a caller can tell a missing work folder from
    // missing weights.
    EXPECT_EQ(r.error().message(), "can not get work dir");
}

}  // namespace
}  // namespace tesvani::utils::resource
