#include "nn/face/yunet/nms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesvani::nn::face::yunet::nms {
namespace {

using inference::FloatArray;

//! Verifier outputs of one image: per anchor a box, a class probability and an objectness;
//! the points sit on the box's top-left corner.
struct Outputs {
    FloatArray cls, box, obj, kpt;
};

Outputs outputs(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& cls,
                const std::vector<float>& obj, int64_t classes = 1) {
    const auto a = int64_t(boxes.size());
    Outputs o{{{1, a, classes}, {}}, {{1, a, 4}, {}}, {{1, a}, obj}, {{1, a, 10}, {}}};
    o.cls.data = cls;
    for (const auto& b : boxes) {
        o.box.data.insert(o.box.data.end(), b.begin(), b.end());
        for (int m = 0; m < 5; ++m) o.kpt.data.insert(o.kpt.data.end(), {b[0] + m, b[1]});
    }
    return o;
}

std::vector<float> scores_of(const ImageResult& r) {
    std::vector<float> s;
    for (const auto& d : r.detections) s.push_back(d[4]);
    return s;
}

tesvani::utils::Result<std::vector<ImageResult>> run(const NMS& nms, const Outputs& o) {
    return nms.call(o.cls, o.box, o.obj, o.kpt);
}

TEST(NnFaceYunetNms, ScoreThresholdAndOverlapThresholds) {
    const NMS settings{0.7f, 0.4f};
    // Score exactly at the threshold is a candidate; just below is not.
    auto at_threshold = run(settings, outputs({{0, 0, 10, 10}, {50, 50, 60, 60}}, {1.0f, 1.0f},
                                              {0.7f, 0.6999f}));
    ASSERT_TRUE(at_threshold.has_value());
    ASSERT_EQ(at_threshold->size(), 1u);
    EXPECT_EQ((*at_threshold)[0].detections.size(), 1u);
    EXPECT_EQ((*at_threshold)[0].points[0][2], 1.0f);  // point 1 x of the first anchor

    // Below 10000 candidates the fixed 0.45 applies: IoU 0.45 keeps both, a bit more removes one;
    // 0.42 keeps both although the configured threshold is 0.4.
    struct Case {
        float right;
        size_t kept;
    };
    for (auto [right, kept] : {Case{45.0f, 2}, Case{45.01f, 1}, Case{42.0f, 2}}) {
        const std::array<float, 4> a{0, 0, 100, 100}, b{0, 0, right, 100};
        auto r = run(settings, outputs({b, a}, {0.8f, 0.9f}, {1, 1}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)[0].detections.size(), kept) << right << " iou " << iou(a, b);
        EXPECT_EQ((*r)[0].detections[0][2], 100.0f);  // the better one first
    }
}

TEST(NnFaceYunetNms, TenThousandCandidatesUseTheConfiguredThreshold) {
    // Two boxes with IoU 0.42, then 9998 copies of one far box: per-class suppression with 0.4.
    std::vector<std::array<float, 4>> boxes{{0, 0, 100, 100}, {0, 0, 42, 100}};
    std::vector<float> cls{0.9f, 0.85f};
    boxes.resize(10000, {1000, 1000, 1010, 1010});
    cls.resize(10000, 0.8f);
    const std::vector<float> obj(10000, 1.0f);
    auto r = run(NMS{0.7f, 0.4f}, outputs(boxes, cls, obj));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(scores_of((*r)[0]), (std::vector<float>{0.9f, 0.8f}));
    // One candidate fewer takes the fixed 0.45: both overlapping boxes stay.
    boxes.pop_back();
    cls.pop_back();
    auto fewer = run(NMS{0.7f, 0.4f}, outputs(boxes, cls, std::vector<float>(9999, 1.0f)));
    ASSERT_TRUE(fewer.has_value());
    EXPECT_EQ(scores_of((*fewer)[0]), (std::vector<float>{0.9f, 0.85f, 0.8f}));
}

TEST(NnFaceYunetNms, OrderClassesAndEmptyImages) {
    // Equal scores keep anchor order; disjoint boxes all survive, best first.
    auto r = run(NMS{}, outputs({{0, 0, 1, 1}, {10, 10, 11, 11}, {20, 20, 21, 21}, {30, 30, 31, 31}},
                                {0.8f, 0.9f, 0.8f, 0.95f}, {1, 1, 1, 1}));
    ASSERT_TRUE(r.has_value());
    const auto& d = (*r)[0].detections;
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ((std::vector<float>{d[0][0], d[1][0], d[2][0], d[3][0]}),
              (std::vector<float>{30, 10, 0, 20}));
    // Identical boxes: only the better survives. Zero-area boxes never suppress each other.
    EXPECT_EQ(nms({{5, 5, 9, 9}, {5, 5, 9, 9}}, {0.8f, 0.9f}, 0.45f), (std::vector<uint32_t>{1}));
    EXPECT_EQ(nms({{5, 5, 5, 9}, {5, 5, 5, 9}}, {0.8f, 0.9f}, 0.45f), (std::vector<uint32_t>{1, 0}));
    EXPECT_TRUE(nms({}, {}, 0.45f).empty());

    // Two classes: overlapping boxes of different classes both stay, unshifted in the result.
    auto two = run(NMS{}, outputs({{0, 0, 10, 10}, {0, 0, 10, 10}}, {0.9f, 0.1f, 0.1f, 0.8f},
                                  {1, 1}, 2));
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ((*two)[0].detections.size(), 2u);
    EXPECT_EQ((*two)[0].detections[1], (std::array<float, 6>{0, 0, 10, 10, 0.8f, 1}));

    // No candidate: an empty pair for that image.
    auto none = run(NMS{}, outputs({{0, 0, 10, 10}}, {0.1f}, {0.1f}));
    ASSERT_TRUE(none.has_value());
    ASSERT_EQ(none->size(), 1u);
    EXPECT_TRUE((*none)[0].detections.empty());
    EXPECT_TRUE((*none)[0].points.empty());
    // An empty batch gives an empty list.
    Outputs empty = outputs({}, {}, {});
    for (auto* a : {&empty.cls, &empty.box, &empty.obj, &empty.kpt}) a->shape[0] = 0;
    auto zero = run(NMS{}, empty);
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(zero->empty());
}

TEST(NnFaceYunetNms, MalformedOutputsAreErrors) {
    const Outputs good = outputs({{0, 0, 10, 10}}, {0.9f}, {0.9f});
    Outputs batch = good;
    batch.obj.shape = {2, 1};
    batch.obj.data = {0.9f, 0.9f};
    Outputs points = good;
    points.kpt.shape = {1, 1, 8};
    points.kpt.data.resize(8);
    Outputs rank = good;
    rank.obj.shape = {1, 1, 1};
    Outputs nan = good;
    nan.cls.data[0] = std::numeric_limits<float>::quiet_NaN();
    Outputs anchors = good;
    anchors.box.shape = {1, 2, 4};
    anchors.box.data.resize(8);
    Outputs shortened = good;
    shortened.box.data.resize(3);
    const std::pair<const Outputs*, const char*> cases[] = {
        {&batch, "verifier outputs disagree on the batch: 1 and 2"},
        {&points, "verifier output x_kpt has 8 values per anchor, expected 10"},
        {&rank, "verifier output x_obj has 3 axes, expected 2"},
        {&nan, "verifier class probability is NaN"},
        {&anchors, "verifier outputs disagree on the anchors: 1 and 2"},
        {&shortened, "verifier output x_box holds 3 values, its shape 4"},
    };
    for (const auto& [o, message] : cases) {
        auto r = run(NMS{}, *o);
        ASSERT_TRUE(r.has_error()) << message;
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(NnFaceYunetNms, CanvasPointsMapOntoTheImage) {
    ImageResult one;
    one.detections.push_back({64, 64, 200, 120, 0.9f, 0});
    one.points.push_back({64, 64, 8, 8, -4, 500, 0, 0, 0, 0});
    ImageResult empty;
    // A 256 x 128 image on the 128 canvas: scale 0.5, 32 rows of margin above.
    auto wide = process_nms_outputs({empty, one, one}, 128, 256, 128, 128);
    ASSERT_TRUE(wide.has_value());
    ASSERT_EQ(wide->size(), 2u);
    const Detection& d = (*wide)[0];
    EXPECT_EQ(d.bbox, (std::array<float, 4>{128, 64, 256, 128}));  // limited to the image
    EXPECT_EQ(d.landmarks[0], (std::array<float, 2>{128, 64}));
    EXPECT_EQ(d.landmarks[2], (std::array<float, 2>{0, 128}));
    EXPECT_EQ(d.score, 0.9f);
    // A 112 x 112 image is not enlarged: 8 pixels of margin each way.
    auto square = process_nms_outputs({one}, 112, 112, 128, 128);
    ASSERT_TRUE(square.has_value());
    EXPECT_EQ((*square)[0].landmarks[1], (std::array<float, 2>{0, 0}));
    for (float bad : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_TRUE(process_nms_outputs({one}, bad, 112, 128, 128).has_error());
        EXPECT_TRUE(process_nms_outputs({one}, 112, bad, 128, 128).has_error());
    }
    ImageResult mismatched = one;
    mismatched.points.clear();
    EXPECT_TRUE(process_nms_outputs({mismatched}, 112, 112, 128, 128).has_error());
}

}  // namespace
}  // namespace tesvani::nn::face::yunet::nms
