/*
 * Follows a photo folder from the walk to the rows written for it: which files collect_files()
 * keeps, how ignore rules and scan settings steer it, and how the kept files are split into chunks
 * for a pool of workers. The walk tests need just a temporary folder of dummy files, while the
 * tests on analysed photos use the indexing fixture with its database, hash caches and thumbnail
 * cache. Hash caches must be loaded before a scan, since they decide which files still reach a
 * chunk.
 */
#include "image_task/pool/common/walk.h"

#include "image_task/index_fixture.h"
#include "image_task/pool/common/chunk.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "utils/dir.h"
#include "utils/hash.h"
#include "utils/thumb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace tesvani::image_task::pool::common::preprocessing {
namespace {

namespace fs = std::filesystem;

// The one-byte content matters to the chunk tests: the name passes the walk, but the file does not
// decode as an image.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Sorting and forward slashes make the result independent of the order in which the walk meets the
// files, so expected lists must be sorted too.
std::vector<std::string> names_under(const std::vector<std::string>& files, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& file : files) out.push_back(fs::path(file).lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

ScanSettings defaults() { return ScanSettings::from(config::Config{}); }

TEST(PreprocessingWalk, AcceptsImageExtensionsInAnyCaseFollowingLinks) {
    test::TempDir dir;
    const auto root = dir.path() / "lib";
    // Just the last extension counts, so `photo.jpg.txt` is left out, and a bare `.jpg` is a
    // hidden name without an extension. A leading dot on a folder does not exclude what is in it.
    for (const char* name : {"IMG_0001.JPG", "DSC_1234.NEF", "pic.Avif", "photo.jpg.txt", ".jpg", "notes.txt",
                             ".hidden/a.png", "deep/er/b.webp", "noext"}) {
        touch(root / name);
    }
    touch(dir.path() / "outside/c.gif");
    fs::create_directory_symlink(dir.path() / "outside", root / "link");
    // A link back to the root makes a cycle: the walk has to end, and the files must not appear a
    // second time under `deep/loop`.
    fs::create_directory_symlink(root, root / "deep" / "loop");
    // The name has an accepted extension but the link has no target, so it must not be listed.
    fs::create_symlink(dir.path() / "gone.jpg", root / "broken.jpg");

    EXPECT_EQ(names_under(collect_files(root.string(), defaults()), root),
              (std::vector<std::string>{".hidden/a.png", "DSC_1234.NEF", "IMG_0001.JPG", "deep/er/b.webp",
                                        "link/c.gif", "pic.Avif"}));
    EXPECT_TRUE(collect_files((dir.path() / "missing").string(), defaults()).empty());

    ScanSettings none = defaults();
    // An empty format list accepts nothing; it does not mean that all formats are wanted.
    none.formats.clear();
    EXPECT_TRUE(collect_files(root.string(), none).empty());
}

TEST(PreprocessingWalk, RemovesLeftoversOfInterruptedMetadataEdits) {
    test::TempDir dir;
    const auto root = dir.path() / "lib";
    const char* leftovers[] = {".p839.jpg.tesvani-8sHeE8", "deep/.b.png.tesvani-x1Y2z3"};
    // Each of these misses the leftover form of leading dot, name, `.tesvani-` and six letters or
    // digits: `toolong` has seven characters, `8s.eE8` holds a dot, and two names lack the leading
    // dot.
    const char* others[] = {"a.jpg", ".a.jpg.tesvani-toolong", "a.jpg.tesvani-8sHeE8",
                            ".a.jpg.tesvani-8s.eE8", "notes.tesvani-abcdef"};
    for (const char* name : leftovers) touch(root / name);
    for (const char* name : others) touch(root / name);
    // The walk itself deletes the leftovers, so the checks on the disk have to come after this
    // call.
    EXPECT_EQ(names_under(collect_files(root.string(), defaults()), root),
              std::vector<std::string>{"a.jpg"});
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(root / name)) << name;
    for (const char* name : others) EXPECT_TRUE(fs::exists(root / name)) << name;
}

TEST(PreprocessingWalk, IgnoreRulesDropMatchingPaths) {
    test::TempDir dir;
    const auto root = dir.path() / "lib";
    for (const char* name : {"a.jpg", "thumbs/b.jpg", "x/thumbs/c.jpg", "d.png", "x/y/e.png", "keep/f.gif"}) {
        touch(root / name);
    }
    using config::IgnoreKind;
    struct Case {
        const char* name;
        std::vector<config::IgnoreConfig> rules;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> all = {"a.jpg", "d.png", "keep/f.gif", "thumbs/b.jpg", "x/thumbs/c.jpg",
                                          "x/y/e.png"};
    const Case cases[] = {
        {"substring", {{"/thumbs/", IgnoreKind::None}}, {"a.jpg", "d.png", "keep/f.gif", "x/y/e.png"}},
        {"glob at any depth", {{"**/*.png", IgnoreKind::Glob}},
         {"a.jpg", "keep/f.gif", "thumbs/b.jpg", "x/thumbs/c.jpg"}},
        {"glob without the leading components matches no path", {{"*.png", IgnoreKind::Glob}}, all},
        {"inverted glob keeps only its matches", {{"!**/*.jpg", IgnoreKind::Glob}},
         {"a.jpg", "thumbs/b.jpg", "x/thumbs/c.jpg"}},
        {"glob alternatives", {{"**/{keep,thumbs}/*", IgnoreKind::Glob}}, {"a.jpg", "d.png", "x/y/e.png"}},
        {"regex anywhere", {{"[de]\\.png$", IgnoreKind::Regex}},
         {"a.jpg", "keep/f.gif", "thumbs/b.jpg", "x/thumbs/c.jpg"}},
        {"a bad regex is inert", {{"(", IgnoreKind::Regex}}, all},
        {"an empty rule is inert", {{"", IgnoreKind::None}}, all},
        {"rules add up", {{"keep", IgnoreKind::None}, {"(", IgnoreKind::Regex}, {"**/x/**", IgnoreKind::Glob}},
         {"a.jpg", "d.png", "thumbs/b.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = defaults();
        // Settings are built anew for each case, so the rules of one case do not add to those of
        // the next.
        settings.ignore = c.rules;
        EXPECT_EQ(names_under(collect_files(root.string(), settings), root), c.kept);
    }
}

TEST(PreprocessingWalk, GlobDialect) {
    struct Case {
        const char* glob;
        const char* path;
        bool match;
    };
    const Case cases[] = {
        {"/a/?.jpg", "/a/b.jpg", true},     {"/a/?.jpg", "/a/bc.jpg", false},
        {"/a/*.jpg", "/a/b/c.jpg", false},  {"/a/**/c.jpg", "/a/c.jpg", true},
        {"/a/**/c.jpg", "/a/b/d/c.jpg", true}, {"/a/[bc].jpg", "/a/c.jpg", true},
        {"/a/[!bc].jpg", "/a/c.jpg", false}, {"/a/[!bc].jpg", "/a/d.jpg", true},
        {"/a/\\*.jpg", "/a/*.jpg", true},   {"/a/\\*.jpg", "/a/b.jpg", false},
        {"/a/{b,c}.jpg", "/a/c.jpg", true}, {"/a/**", "/a/b/c", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.glob) + " " + c.path);
        auto glob = compile_glob(c.glob);
        ASSERT_TRUE(glob);
        // regex_match needs the whole path to match. An inverted glob flips the answer, which is
        // what comparing with `inverted` does.
        EXPECT_EQ(std::regex_match(c.path, glob->pattern) != glob->inverted, c.match);
    }
    // An unclosed brace or bracket gives no pattern, so a caller must test the result before using
    // it.
    EXPECT_FALSE(compile_glob("/a/{b,c.jpg"));
    EXPECT_FALSE(compile_glob("/a/[bc.jpg"));
}

TEST(PreprocessingWalk, ScanSettingsFallBackSectionByField) {
    config::Config config;
    EXPECT_EQ(ScanSettings::from(config).image_size_min, 144u);
    config.image_size_min = 50;
    config.image_formats = std::vector<std::string>{"jpg"};
    // A section that is present but empty hides nothing: the size still comes from the top-level
    // 50. Once the section sets 10, that wins, and 144 applies when neither is set.
    config.scan_option = config::ScanConfig{};
    EXPECT_EQ(ScanSettings::from(config).image_size_min, 50u);
    config.scan_option->image_size_min = 10;
    config.scan_option->image_formats = std::vector<std::string>{"png, *.GIF"};
    const auto settings = ScanSettings::from(config);
    EXPECT_EQ(settings.image_size_min, 10u);
    EXPECT_EQ(settings.formats.front(), "png, *.GIF");
    // The raw formats always follow, in lower case.
    EXPECT_EQ(settings.formats.size(), 24u);
    EXPECT_EQ(settings.formats.back(), "nef");
}

TEST(PreprocessingWalk, ChunksOfTwoHundredFiles) {
    test::init_images();
    test::TempDir dir;
    struct Case {
        std::size_t files;
        std::vector<std::size_t> chunks;
    };
    // 401 files fill two chunks of 200 and leave one file for a third; an empty folder makes no
    // task at all.
    const Case cases[] = {{0, {}}, {200, {200}}, {401, {200, 200, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const auto root = dir.path() / std::to_string(c.files);
        fs::create_directories(root);
        for (std::size_t i = 0; i < c.files; ++i) touch(root / (std::to_string(i) + ".jpg"));
        ChunkWorkers workers(2);
        auto tasks = spawn_directory_processing_tasks(root.string(), workers);
        ASSERT_EQ(tasks.size(), c.chunks.size());
        // The files are not images: every chunk reads them, writes nothing and queues nothing.
        for (auto& task : tasks) EXPECT_TRUE(task.get().empty());
    }
}

class PreprocessingWalkOfAnalysedPhotos : public test::Indexing {};

TEST_F(PreprocessingWalkOfAnalysedPhotos, ChunksHoldOnlyTheFilesTheMetadataHashesDoNotKnow) {
    const auto a = jpeg("a.jpg", 300, 200, 1);
    const auto b = jpeg("b.jpg", 300, 200, 2);
    ASSERT_EQ(process_chunk({a.generic_string(), b.generic_string()}, 144).size(), 2u);
    // Fills in the analysis results, so that the two rows count as finished and an unchanged
    // folder can yield no chunk.
    run("UPDATE images SET features = '[1]', faces = 0, quality = 0.9, colors = '[]'");
    struct Case {
        const char* name;
        std::function<void()> change;
        std::size_t chunks;
        std::vector<std::string> queued;
    };
    // The cases share one library and run in this order: the rewritten photo stays rewritten, so
    // the unchanged case must come first.
    const Case cases[] = {
        {"nothing changed", [] {}, 0, {}},
        {"one photo rewritten", [&] { jpeg("b.jpg", 640, 480, 3); }, 1, {b.generic_string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_hash_caches();
        // Loaded before the change, so the caches still hold the old hash of `b.jpg` when the scan
        // meets its new content.
        ASSERT_TRUE(load_hash_caches(conn()));
        c.change();
        ChunkWorkers workers(2);
        auto tasks = spawn_directory_processing_tasks(photos_.path().string(), workers);
        ASSERT_EQ(tasks.size(), c.chunks);
        std::vector<std::string> queued;
        for (auto& task : tasks) {
            for (const auto& image : task.get()) queued.push_back(image.path);
        }
        EXPECT_EQ(queued, c.queued);
    }
}

// A folder's rows come before the thumbnails that would take every core from their reads: the
// thumbnails of a written chunk wait for the chunks queued after it.
TEST_F(PreprocessingWalkOfAnalysedPhotos, AWrittenChunksThumbnailsWaitForTheRowsOfTheChunksQueuedAfterIt) {
    const auto a = jpeg("a.jpg", 300, 200, 1);
    const auto b = jpeg("b.jpg", 300, 200, 2);
    const auto has_thumbnail = [](const fs::path& photo) {
        auto hash = utils::hash::quick_file_hash(photo);
        std::error_code ec;
        return hash &&
               fs::exists(utils::thumb::cache_entry(utils::dir::cache("thumb"), *hash, utils::thumb::DEFAULT_SIZE), ec);
    };
    const auto rows_of = [&](const fs::path& photo) {
        auto count = conn().query_one("SELECT count(*) FROM images WHERE path = ?", {photo.generic_string()});
        // A failed query gives -1, which cannot be taken for a count of rows.
        return count && *count ? (**count).at(0).integer().value_or(-1) : -1;
    };
    // One worker, held before each chunk, so that both chunks are queued before either runs.
    ChunkWorkers workers(1);
    // Declared after the pool, so destroyed before it. If an ASSERT returns early, a promise
    // destroyed unset makes its future ready, and a gate does not hold the worker for ever.
    std::promise<void> open_first;
    std::promise<void> open_second;
    const auto gate = [](std::shared_future<void> open) {
        return [open] {
            // Blocks the only worker until the promise is set, then returns an empty result of the
            // type a real chunk gives.
            open.wait();
            return std::vector<FileImage>{};
        };
    };
    auto first_gate = workers.submit(gate(open_first.get_future().share()));
    auto first = submit_chunks({a.generic_string()}, 144, workers);
    auto second_gate = workers.submit(gate(open_second.get_future().share()));
    auto second = submit_chunks({b.generic_string()}, 144, workers);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);

    open_first.set_value();
    // The second gate is still shut here, so chunk `b` is certainly still queued when the
    // thumbnail of `a` is looked for.
    ASSERT_EQ(first[0].get().size(), 1u);
    EXPECT_EQ(rows_of(a), 1);
    EXPECT_FALSE(has_thumbnail(a));

    open_second.set_value();
    // The thumbnails are checked straight after get(), so they must be made before the chunk's
    // result is handed over.
    ASSERT_EQ(second[0].get().size(), 1u);
    EXPECT_EQ(rows_of(b), 1);
    // The last chunk written makes every thumbnail that waited.
    EXPECT_TRUE(has_thumbnail(a));
    EXPECT_TRUE(has_thumbnail(b));
}

TEST(PreprocessingWalk, WorkerCounts) {
    struct Case {
        std::uint32_t physical, logical;
        std::size_t workers;
    };
    // The expected counts are half the physical cores, held between 1 and 4: 6 cores give 3, a
    // single core still gives 1, and 32 stop at 4.
    const Case cases[] = {{1, 1, 1}, {2, 4, 1}, {4, 8, 2}, {6, 12, 3}, {8, 16, 4}, {32, 64, 4}};
    for (const auto& c : cases) EXPECT_EQ(worker_count(c.physical, c.logical), c.workers);
}

}  // namespace
}  // namespace tesvani::image_task::pool::common::preprocessing
