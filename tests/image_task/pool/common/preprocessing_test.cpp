#include "image_task/pool/common/preprocessing.h"

#include "database/items/kv.h"
#include "image_task/index_fixture.h"
#include "image_task/pool/common/chunk.h"
#include "image_task/pool/common/walk.h"
#include "image_task/pool/pool.h"
#include "utils/dir.h"
#include "utils/hash.h"
#include "utils/thumb.h"

#include <fmt/core.h>

#include <algorithm>

namespace tesvani::image_task::pool::common::preprocessing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class PreprocessingPass : public test::Indexing {
protected:
    void SetUp() override {
        Indexing::SetUp();
        folder_ = photos_.path().generic_string();
        run("INSERT INTO folders (name, path, created_at) VALUES ('p', ?, '2024-01-01T00:00:00Z')", {folder_});
    }
    // Hands the lists over and waits until each pass has ended.
    void passes(const std::vector<std::vector<std::string>>& lists) {
        for (const auto& list : lists) ASSERT_TRUE(pool::update(list));
        ASSERT_TRUE(wait_quiet(std::chrono::minutes(2)));
    }
    bool tracking() {
        auto value = database::items::kv::get("task_tracking");
        return value && *value == nlohmann::json(true);
    }
    std::string folder_;
};

TEST_F(PreprocessingPass, ThreeImagesAreWrittenCountedDownAndEndThePassOnce) {
    jpeg("a.jpg", 300, 200, 1);
    jpeg("sub/b.JPG", 300, 200, 2);
    jpeg("c.jpeg", 300, 200, 3);
    passes({{folder_}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 3);
    EXPECT_EQ(event_names(), (Names{"alive", "alive", "alive", "[2,3]", "[1,3]", "indexing", "end"}));
    EXPECT_FALSE(tracking());
    EXPECT_EQ(image_task::status::status(), (image_task::status::TaskTracher{0, 0, false}));
}

TEST_F(PreprocessingPass, PassesThatQueueNothingEndOnceEach) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> lists;
        std::size_t ends;
    };
    const Case cases[] = {
        {"an empty list", {{}}, 1},
        {"a folder that does not exist", {{folder_ + "/missing"}}, 1},
        {"two lists in a row wait for each other", {{}, {folder_ + "/missing"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passes(c.lists);
        const auto names = event_names();
        EXPECT_EQ(count_of(names, "end"), c.ends);
        EXPECT_EQ(count_of(names, "indexing"), 0u);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "end");
        EXPECT_FALSE(tracking());
        clear_events();
    }
}

TEST_F(PreprocessingPass, OneContentIsQueuedOnceAndAnalysedRowsNeverAgain) {
    const auto a = jpeg("a.jpg", 300, 200, 5);
    fs::create_directories(photos_.path() / "copy");
    fs::copy_file(a, photos_.path() / "copy" / "a.jpg");
    passes({{folder_}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    // Two files, one content: one image to analyse, which is the last one at once.
    EXPECT_EQ(count_of(event_names(), "indexing"), 1u);
    EXPECT_EQ(count_of(event_names(), "[0,1]"), 0u);

    run("UPDATE images SET features = '[1]', faces = 0, quality = 0.9, colors = '[]'");
    clear_events();
    passes({{folder_}, {folder_}});
    EXPECT_EQ(count_of(event_names(), "indexing"), 0u);
    EXPECT_EQ(count_of(event_names(), "end"), 2u);
}

// What the library shows of a photo before its analysis: its cached thumbnail.
bool has_thumbnail(const fs::path& photo) {
    auto hash = utils::hash::quick_file_hash(photo);
    std::error_code ec;
    return hash && fs::exists(utils::thumb::cache_entry(utils::dir::cache("thumb"), *hash, utils::thumb::DEFAULT_SIZE), ec);
}

TEST_F(PreprocessingPass, EveryNewPhotoOfTheFolderHasItsThumbnailBeforeAnyReachesAModelStep) {
    // More than one chunk, so that no chunk's photos go to analysis while another's lack theirs.
    std::vector<fs::path> photos;
    for (std::size_t i = 0; i < CHUNK_FILES + 5; ++i) {
        photos.push_back(jpeg(fmt::format("d{}/p{:03}.jpg", i % 3, i), 200, 150, static_cast<std::uint8_t>(i)));
    }
    // The analysis stands in here: it counts what it receives and, at each batch, the photos of
    // the folder that have no thumbnail yet.
    std::size_t received = 0;
    std::vector<std::size_t> missing_at_batch;
    const HandOver analysis = [&](std::vector<FileImage> batch) -> utils::Result<void> {
        received += batch.size();
        missing_at_batch.push_back(static_cast<std::size_t>(
            std::count_if(photos.begin(), photos.end(), [](const auto& p) { return !has_thumbnail(p); })));
        return utils::ok();
    };
    ChunkWorkers workers(2);
    image_task::status::begin_pass();
    ASSERT_TRUE(process_images({folder_}, workers, {}, analysis));
    image_task::status::end_unanalysed();
    ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));

    EXPECT_GT(received, CHUNK_FILES);
    ASSERT_FALSE(missing_at_batch.empty());
    for (const auto missing : missing_at_batch) EXPECT_EQ(missing, 0u);
}

TEST_F(PreprocessingPass, EventsNameTheStageAtWork) {
    jpeg("a.jpg", 300, 200, 11);
    jpeg("b.jpg", 300, 200, 12);
    passes({{folder_}});
    // The pass starts and its one chunk reads the files; the chunk's rows are written and their
    // thumbnails made; each analysed photo but the last; the post-index stage; the end.
    std::vector<std::string> stages;
    for (const auto& e : events()) stages.push_back(e.contains("stage") ? e["stage"].get<std::string>() : "-");
    EXPECT_EQ(stages, (Names{"scanning", "scanning", "thumbnails", "analysis", "grouping", "-"}));
}

// The hashes a pass read are taken again by a later one only while nothing was committed.
TEST_F(PreprocessingPass, WhatChangesBetweenPassesIsSeenByTheNext) {
    // Written and analysed before any pass of this library has read its hashes.
    const auto a = jpeg("a.jpg", 300, 200, 11);
    const auto b = jpeg("b.jpg", 300, 200, 12);
    ASSERT_EQ(process_chunk({a.generic_string(), b.generic_string()}, 144).size(), 2u);
    run("UPDATE images SET features = '[1]', faces = 0, quality = 0.9, colors = '[]'");
    struct Case {
        const char* name;
        const char* change;
        std::size_t queued;
    };
    const Case cases[] = {
        {"nothing changed", "SELECT 1", 0},
        {"one photo's analysis undone", "UPDATE images SET colors = NULL WHERE name = 'a.jpg'", 1},
        {"nothing changed since", "SELECT 1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passes({{folder_}});
        clear_events();
        run(c.change);
        passes({{folder_}});
        EXPECT_EQ(count_of(event_names(), "indexing"), c.queued);
        run("UPDATE images SET features = '[1]', faces = 0, quality = 0.9, colors = '[]'");
    }
}

TEST_F(PreprocessingPass, RemovesRowsOfMissingFilesWhenAsked) {
    jpeg("a.jpg", 300, 200, 7);
    const auto gone = jpeg("gone.jpg", 300, 200, 8);
    passes({{folder_}});
    fs::remove(gone);
    struct Case {
        std::optional<std::string> value;
        std::int64_t rows;
    };
    const Case cases[] = {{std::nullopt, 2}, {"no", 2}, {"FALSE", 2}, {"0", 2}, {"yes", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        test::ScopedEnv missing("TESVANI_DELETE_MISSING", c.value);
        passes({{folder_}});
        EXPECT_EQ(count("SELECT COUNT(*) FROM images"), c.rows);
    }
}

}  // namespace
}  // namespace tesvani::image_task::pool::common::preprocessing
