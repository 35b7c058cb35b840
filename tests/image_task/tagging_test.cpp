/*
 * Checks which images a tagging run picks, what it stores and how it stops. The tests fill the
 * library with rows and generated photos, install the tagger's files where needed, start
 * tagging::run() and follow it through its "tagging" events and the shared state(). A started run
 * works in the background, so results are read only after waiting. run() has three outcomes here:
 * an error without the model, false when it went ahead or found nothing to do, and true when a run
 * is already in progress.
 */
#include "image_task/tagging.h"

#include "database/items/kv.h"
#include "entry/shutdown.h"
#include "image_task/micro_task/micro_task_fixture.h"
#include "nn/tagger/test_vocabulary.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

namespace tesvani::image_task::tagging {
namespace {

using nlohmann::json;
using test::picture;

class Tagging : public test::TaskLibrary {
protected:
    void install_tagger() {
        install("tagger.onnx", "tagger.onnx");
        // The temporary stream is closed at the end of this statement, so the vocabulary is
        // written out before a run can read it.
        std::ofstream(work_ / "weights" / "tags.csv") << nn::test::TAG_VOCABULARY;
    }
    std::vector<std::string> paths(const std::vector<pool::FileImage>& images) {
        std::vector<std::string> out;
        for (const auto& i : images) out.push_back(i.path);
        // Sorted so that the comparison does not depend on the order in which the query returns
        // its rows.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Tagging, FolderPatternsMatchOnlyWhatLiesBelowTheFolder) {
    // A trailing slash is not doubled, and "%", "_" and the backslash are escaped because LIKE
    // would otherwise read them as wildcards or as the escape sign.
    const std::pair<const char*, const char*> patterns[] = {
        {"/p/a", "/p/a/%"}, {"/p/a/", "/p/a/%"}, {"/p/100%_x", "/p/100\\%\\_x/%"}, {"/", "/%"}, {"C:\\x", "C:\\\\x/%"}};
    for (const auto& [folder, pattern] : patterns) EXPECT_EQ(db::folder_pattern(folder), pattern);

    // The paths come in pairs that a careless pattern would mix up: an unescaped "/p/100%/%" would
    // also match "/p/100x/4.jpg", and "/p/a_b/%" would match "/p/axb/6.jpg".
    for (const char* p : {"/p/a/1.jpg", "/p/ab/2.jpg", "/p/100%/3.jpg", "/p/100x/4.jpg", "/p/a_b/5.jpg", "/p/axb/6.jpg"}) {
        row(p, p);
    }
    row("tagged", "/p/a/tagged.jpg");
    // Lies below "/p/a" but already has tags, so neither query may return it.
    run("UPDATE images SET tags = 'x' WHERE file_hash = 'tagged'");
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a folder is no prefix of its sibling", {"/p/a"}, {"/p/a/1.jpg"}},
        {"percent is a character", {"/p/100%"}, {"/p/100%/3.jpg"}},
        {"underscore is a character", {"/p/a_b"}, {"/p/a_b/5.jpg"}},
        {"twelve folders in two statements",
         {"/q1", "/q2", "/q3", "/q4", "/q5", "/q6", "/q7", "/q8", "/q9", "/q10", "/p/ab", "/p/100x"},
         {"/p/100x/4.jpg", "/p/ab/2.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the case of twelve folders only the last two have images, so the result shows that
        // the end of a long list is searched too.
        auto found = db::get_images_by_paths(conn(), c.folders);
        ASSERT_TRUE(found) << found.error().describe();
        EXPECT_EQ(paths(*found), c.expected);
    }
    auto all = db::get_all_images(conn());
    ASSERT_TRUE(all);
    // Seven rows less the tagged one.
    EXPECT_EQ(all->size(), 6u);
}

TEST_F(Tagging, WithoutAModelNothingStartsAndEmptyFoldersReportNothingToDo) {
    row("R", photo("r.png", picture(64, 64, {255, 0, 0})));
    auto refused = tagging::run(TaggingConfig{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "AI tagging needs the tagger model (tagger.onnx), which is not installed: put it "
                                         "in " + (work_ / "weights").generic_string());
    EXPECT_EQ(state().total, 0u);
    EXPECT_TRUE(events("tagging").empty());

    install_tagger();
    // An empty list of folders means no folder at all, unlike std::nullopt, with which the tests
    // below tag the library. It still sends one [0,0] event.
    auto nothing = tagging::run(TaggingConfig{std::vector<std::string>{}, std::nullopt, std::nullopt});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(events("tagging"), std::vector<json>{json::array({0, 0})});

    set({{"x", "X"}});  // a run in progress
    // A state that is not empty is enough for run() to answer true; no thread has to be at work.
    auto busy = tagging::run(TaggingConfig{});
    ASSERT_TRUE(busy);
    EXPECT_TRUE(*busy);
    set({});
}

TEST_F(Tagging, TagsUntaggedImagesAndListsEveryTag) {
    install_tagger();
    row("R", photo("red.png", picture(64, 64, {255, 0, 0})));
    // Shares the hash "R" with the row above but has its own path; both rows must end up with the
    // same tags.
    row("R", "/elsewhere/red-copy.png", true);
    row("B", photo("blue.png", picture(64, 64, {0, 0, 255})));
    row("K", photo("kept.png", picture(64, 64, {0, 0, 255})));
    run("UPDATE images SET tags = 'tree' WHERE file_hash = 'K'");
    auto started = tagging::run(TaggingConfig{std::nullopt, false, std::nullopt});
    ASSERT_TRUE(started) << started.error().describe();
    EXPECT_FALSE(*started);
    ASSERT_TRUE(wait([&] { return state().total == 0 && events("tagging").size() == 3; }));
    // The list of tags is awaited separately, since the state may be back at 0 before it is
    // stored. It must also hold "tree", which comes from the image tagged beforehand.
    ASSERT_TRUE(wait([&] {
        auto tags = database::items::kv::find("tags");
        return tags && *tags && **tags == json::array({"1girl", "blue_sky", "solo", "tree"});
    }));
    // Three untagged rows make the total: two with hash R and one with B. K is not counted.
    EXPECT_EQ(events("tagging").back(), json::array({3, 3}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE file_hash = 'R' AND tags = '1girl; solo'"), 2);
    EXPECT_EQ(text("SELECT tags FROM images WHERE file_hash = 'B'"), "blue_sky");
    // This photo is as blue as B, so tagging it again would have replaced "tree" with "blue_sky".
    EXPECT_EQ(text("SELECT tags FROM images WHERE file_hash = 'K'"), "tree");
}

// The process's shutdown sequence ends a run before the database closes and statics go: no
// tagging thread is left, what was tagged is stored, the rest stays untagged.
TEST_F(Tagging, ShutdownEndsARunMidway) {
    install_tagger();
    // The run has to be still busy when the shutdown comes; if all 300 were done by then, the last
    // check would fail.
    constexpr int PHOTOS = 300;
    const auto image = picture(64, 64, {255, 0, 0});
    for (int i = 0; i < PHOTOS; ++i) row(fmt::format("H{}", i), photo(fmt::format("p{}.png", i), image));
    auto started = tagging::run(TaggingConfig{std::nullopt, false, std::nullopt});
    ASSERT_TRUE(started) << started.error().describe();
    // Waits for the first progress event, so that the shutdown meets a run that is under way and
    // not one still starting.
    ASSERT_TRUE(wait([&] { return !events("tagging").empty(); }));
    entry::shutdown::run();
    EXPECT_EQ(state().total, 0u);
    EXPECT_TRUE(state().queue.empty());
    // The shutdown closed the database, so it is opened again to count what was stored.
    ASSERT_TRUE(database::init());
    const auto tagged = count("SELECT COUNT(*) FROM images WHERE tags IS NOT NULL");
    EXPECT_GT(tagged, 0);
    EXPECT_LT(tagged, PHOTOS);
}

}  // namespace
}  // namespace tesvani::image_task::tagging
