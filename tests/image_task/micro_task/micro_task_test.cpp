/*
 * Exercises the queue shared by the small background workers, then the blur, text and face crop
 * workers on top of it. Hashes or person ids go into a queue, tasks take them out, and results
 * land in the database or the crop cache, with progress and done events sent on the way. The
 * worker tests join the running worker and then wait for the expected number of done events: one
 * for each task plus one for the worker itself.
 */
#include "image_task/micro_task/blur_detect_worker.h"
#include "image_task/micro_task/face_crop_worker.h"
#include "image_task/micro_task/ocr_worker.h"
#include "image_task/micro_task/worker.h"

#include "image_ops/fmt/to_buff.h"
#include "image_ops/open.h"
#include "image_task/micro_task/micro_task_fixture.h"
#include "support/text_pages.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tesvani::image_task::micro_task {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::picture;

class MicroTask : public test::TaskLibrary {};

json progress(int remaining, int total) { return json::array({remaining, total}); }

TEST_F(MicroTask, TakesGreatestFirstAndReportsProgressAgainstTheTotal) {
    worker::Worker<std::string> w("probe");
    w.update({"a", "b", "b", "c"});
    // The duplicate b is merged in the queue but still counts in the total, hence three waiting
    // out of four.
    EXPECT_EQ(w.record().queue, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(w.record().total, 4u);
    EXPECT_EQ(w.take(), "c");
    EXPECT_EQ(w.take(), "b");
    // The total grows by one for each hash handed in, merged or not, so these two updates raise it
    // from 4 to 6 while the queue holds just a and b.
    w.update({"b"});  // taken already: queued again; still waiting: merged
    w.update({"a"});
    EXPECT_EQ(w.take(), "b");
    EXPECT_EQ(w.take(), "a");
    EXPECT_EQ(w.take(), std::nullopt);
    EXPECT_EQ(w.take(), std::nullopt);
    std::vector<json> seen;
    for (auto& p : common("probe")) seen.push_back(p["progress"]);
    // Six takes give six events, and the updates send none. The first take on the empty queue
    // still reports (0, 6); the total is then cleared, so the second reports (0, 0).
    EXPECT_EQ(seen, (std::vector<json>{progress(2, 4), progress(1, 4), progress(1, 6), progress(0, 6), progress(0, 6),
                                        progress(0, 0)}));
    for (auto& p : common("probe")) EXPECT_EQ(p["status"], 1);

    // Eight entries are still handled by one task; the ninth is what brings in three.
    EXPECT_EQ(worker::task_count(8), 1u);
    EXPECT_EQ(worker::task_count(9), 3u);
}

TEST_F(MicroTask, BlurDetectionStoresSignedQualityForEveryRowOfAHash) {
    install("blur_detector.onnx", "blur_detector.onnx");
    const auto sharp = photo("sharp.png", picture(64, 64, {0, 0, 255}));
    const auto blurred = photo("blurred.png", picture(64, 64, {200, 200, 100}));
    row("S", sharp);
    row("S", "/elsewhere/copy.png", true);
    row("B", blurred);
    row("G", (photos_ / "gone.png").string());
    // S is passed twice but stored once in the queue, and its single result goes to both rows with
    // that hash.
    ASSERT_TRUE(blur_detect_worker::run({"S", "B", "G", "S"}));
    blur_detect_worker::running().join();
    ASSERT_TRUE(wait_done(blur_detect_worker::NAME, 2));  // one task: its own done and the worker's
    // The sign carries the verdict: sharp pictures get a positive quality, blurred ones a
    // negative. The missing file keeps NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE file_hash = 'S' AND quality >= 0.5"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE file_hash = 'B' AND quality <= -0.5"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE file_hash = 'G' AND quality IS NULL"), 1);
    const auto events = common(blur_detect_worker::NAME);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (json{{"name", "common_event_blur"}, {"status", 0}, {"progress", progress(0, 0)}}));
    // Four hashes were handed in and three are distinct, so two remain after the first take.
    EXPECT_EQ(events[1]["progress"], progress(2, 4));
    EXPECT_EQ(events.back()["status"], 2);
}

TEST_F(MicroTask, NineHashesRunThreeTasksAndTextIsStoredAsRead) {
    const auto page = test::render_lines("page", {"Tesvani 2024"}, 48);
    const auto text_path = photo("text.png", page.image);
    row("T", text_path);
    std::vector<std::string> hashes = {"T"};
    // The eight hashes without an image row bring the list to nine, the smallest number that
    // starts three tasks. They must not stop the text of T from being stored.
    for (int i = 0; i < 8; ++i) hashes.push_back("none" + std::to_string(i));
    ASSERT_TRUE(ocr_worker::run(hashes));
    ocr_worker::running().join();
    ASSERT_TRUE(wait_done(ocr_worker::NAME, 4));  // three tasks and the worker
    EXPECT_NE(text("SELECT ocr FROM images WHERE file_hash = 'T'").find("2024"), std::string::npos);
    EXPECT_FALSE(ocr_worker::running().running());
}

TEST(MicroTaskFaceCrop, CropBoxesAndSettings) {
    struct Case {
        const char* name;
        nn::face::utils::Bbox box;
        float scale;
        bool square;
        face_crop_worker::CropBox expected;
    };
    // The box grows around its centre. The first is 100 by 60 around (150, 130); times 1.5 it is
    // 150 by 90, so x runs from 75 to 225 and y from 85 to 175. Square uses the longer side for
    // both, giving y from 55 to 205. In the corner cases, 40 times 2 around 30 would start at -10;
    // the start becomes 0 while the end stays at 70, so the result is 70 wide, not 80.
    const Case cases[] = {
        {"scaled", {100, 100, 200, 160, 0.9f}, 1.5f, false, {75, 85, 225, 175}},
        {"scaled square", {100, 100, 200, 160, 0.9f}, 1.5f, true, {75, 55, 225, 205}},
        {"pushed back from the corner", {10, 10, 50, 50, 0.9f}, 2.0f, false, {0, 0, 70, 70}},
        {"pushed back, square", {10, 10, 50, 50, 0.9f}, 2.0f, true, {0, 0, 70, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(face_crop_worker::crop_box(c.box, c.scale, c.square), c.expected);
    }
    // Factors below 1 and text that is no usable number fall back to 1.0, so a crop is not smaller
    // than its face box. The "nan" row needs that fallback to pass, since NaN does not compare
    // equal to anything.
    const std::pair<std::optional<const char*>, float> scales[] = {{std::nullopt, 1.0f}, {"0.5", 1.0f}, {"2.5", 2.5f},
                                                                   {"wide", 1.0f},       {"nan", 1.0f}};
    for (const auto& [value, scale] : scales) {
        test::ScopedEnv env("TESVANI_FACE_BBOX_SCALE", value ? std::optional<std::string_view>(*value) : std::nullopt);
        EXPECT_EQ(face_crop_worker::box_scale(), scale);
    }
    // Unset, empty, "0", "no" and "false" switch it off, in upper or lower case; the other values
    // tried switch it on.
    const std::pair<std::optional<const char*>, bool> squares[] = {
        {std::nullopt, false}, {"", false}, {"No", false}, {"FALSE", false}, {"0", false}, {"yes", true}, {"1", true}};
    for (const auto& [value, square] : squares) {
        test::ScopedEnv env("TESVANI_FACE_BBOX_SQUARE", value ? std::optional<std::string_view>(*value) : std::nullopt);
        EXPECT_EQ(face_crop_worker::box_square(), square);
    }
}

TEST_F(MicroTask, FaceCropsAreRewrittenUnlessTheyHaveTheExpectedSize) {
    // Both settings are pinned here, so the expected sizes do not depend on the environment the
    // tests run in.
    test::ScopedEnv scale("TESVANI_FACE_BBOX_SCALE", "1.5");
    test::ScopedEnv square("TESVANI_FACE_BBOX_SQUARE", std::nullopt);
    const auto path = photo("photo.png", picture(400, 400, {0, 255, 0}));
    row("P", path);
    fs::create_directories(cache("face"));
    // Adds the database row and returns the crop's path without creating the file; existing()
    // writes one where a case needs it.
    auto face = [&](const std::string& name, const std::string& box, std::optional<int> person) {
        const std::string crop = (cache("face") / (name + ".webp")).string();
        run("INSERT INTO faces (path, person_id, features, b_box, file_hash, face_hash, rgba_hash, created_at) "
            "VALUES (?, ?, 'null', ?, 'P', ?, 'R', '2024-01-01T00:00:00+00:00')",
            {crop, database::Value(person), box, name});
        return crop;
    };
    auto existing = [](const std::string& crop, std::uint32_t w, std::uint32_t h) {
        auto bytes = image_ops::fmt::to_buff(3, picture(w, h, {1, 2, 3}), 90);
        ASSERT_TRUE(bytes);
        test::write_file(crop, std::string(bytes->begin(), bytes->end()));
    };
    auto size = [](const std::string& crop) -> std::pair<std::uint32_t, std::uint32_t> {
        auto image = image_ops::image_open(crop);
        // An absent or unreadable crop gives 0 by 0, which no expected size matches.
        if (!image) return {0, 0};
        return {image->width, image->height};
    };
    // The box is 100 by 60, so at scale 1.5 the expected crop is 150 by 90. A width of 149 is
    // close enough to keep, while 147 is three pixels off and gets rewritten.
    const std::string box = R"({"x1":100,"y1":100,"x2":200,"y2":160,"confidence":0.9})";
    const auto fresh = face("fresh", box, 1);
    const auto close = face("close", box, 1);
    existing(close, 149, 90);
    const auto off = face("off", box, 1);
    existing(off, 147, 90);
    // Valid JSON, but a string instead of a box object, so no crop can be worked out; the other
    // faces of person 1 must still be done.
    const auto broken = face("broken", R"("no box")", 1);
    const auto other = face("other", box, 2);

    face_crop_worker::run({1});
    face_crop_worker::running().join();
    ASSERT_TRUE(wait_done(face_crop_worker::NAME, 2));
    EXPECT_EQ(size(fresh), std::make_pair(150u, 90u));
    EXPECT_EQ(size(close), std::make_pair(149u, 90u));  // within two pixels: current
    EXPECT_EQ(size(off), std::make_pair(150u, 90u));
    EXPECT_FALSE(fs::exists(broken));  // logged, skipped
    EXPECT_FALSE(fs::exists(other));   // another person's face
}

}  // namespace
}  // namespace tesvani::image_task::micro_task
