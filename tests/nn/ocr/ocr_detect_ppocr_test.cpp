/*
 * Checks how detected text boxes are turned into reading order: grouped into lines, joined with
 * near neighbours, trimmed where lines overlap, and numbered by row and column. A table of upright
 * boxes pins the limits of each step, with scores left out of the comparison through a reduced
 * record. Separate tests cover slanted lines, the score of a joined box, and the pairing of boxes
 * with scores. Boxes go in unsorted in several cases, so the expected order has to come from their
 * positions.
 */
#include "nn/ocr/ocr_detect_ppocr.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tesvani::nn::ocr::ocr_detect_ppocr {
namespace {

// Corners run clockwise from the top left, with y growing downwards. Comparisons of points depend
// on this order.
Points rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Leaves out the score, so the table can state positions and corners alone.
struct Placed {
    size_t row;
    size_t col;
    Points points;
};

std::vector<Placed> placed(const std::vector<DetectFinding>& findings) {
    std::vector<Placed> out;
    for (const auto& f : findings) out.push_back({f.row, f.col, f.points});
    return out;
}

// Lets the vectors of the table be compared element by element. It sits in the same namespace as
// `Placed` so that argument-dependent lookup finds it.
bool operator==(const Placed& a, const Placed& b) {
    return a.row == b.row && a.col == b.col && a.points == b.points;
}

// GoogleTest calls this by name to print a `Placed` when an expectation fails; without it the
// message would show raw bytes.
void PrintTo(const Placed& p, std::ostream* os) {
    *os << "(row " << p.row << ", col " << p.col << ":";
    for (const auto& q : p.points) *os << " " << q.x << "," << q.y;
    *os << ")";
}

TEST(NnOcrRelayout, LinesJoinsAndTrims) {
    struct Case {
        const char* name;
        std::vector<ScoredBox> boxes;
        std::vector<Placed> expected;
    };
    // Reach is 0.6 of the smaller height, measured from the right edge. With heights 20 and 19 it
    // ends at 50 + 11.4 = 61.4, so a box at 62 stays apart; with two heights of 20 it ends at 50 +
    // 12 = 62, and the box at 62 joins. The overlap cases use boxes 10 high, so 8 shared rows are
    // exactly 0.8 h and 5 are exactly 0.5 h.
    const Case cases[] = {
        {"no boxes", {}, {}},
        {"one box", {{rect(3, 4, 30, 20), 0.9f}}, {{0, 0, rect(3, 4, 30, 20)}}},
        // 50 + 19 x 0.6 = 61.4 reaches 58: one rectangle, top (10 + 12) / 2 + 1, bottom 61 / 2.
        {"a neighbour within reach joins",
         {{rect(58, 12, 100, 31), 0.8f}, {rect(0, 10, 50, 30), 0.6f}},
         {{0, 0, rect(0, 12, 100, 30)}}},
        {"a neighbour out of reach stays",
         {{rect(0, 10, 50, 30), 0.6f}, {rect(62, 12, 100, 31), 0.8f}},
         {{0, 0, rect(0, 10, 50, 30)}, {0, 1, rect(62, 12, 100, 31)}}},
        {"a reach exactly at the neighbour joins",
         {{rect(0, 10, 50, 30), 0.6f}, {rect(62, 10, 100, 30), 0.8f}},
         {{0, 0, rect(0, 11, 100, 30)}}},
        // Overlap exactly 0.8 h keeps them apart in the first grouping (so no join); the second
        // grouping needs only more than 0.5 h and puts them on one line.
        {"overlap of 0.8 h does not join",
         {{rect(0, 0, 50, 10), 0.9f}, {rect(52, 2, 100, 12), 0.9f}},
         {{0, 0, rect(0, 0, 50, 10)}, {0, 1, rect(52, 2, 100, 12)}}},
        {"overlap above 0.8 h joins",
         {{rect(0, 0, 50, 10), 0.9f}, {rect(52, 1, 100, 11), 0.9f}},
         {{0, 0, rect(0, 1, 100, 10)}}},
        {"overlap of 0.5 h is two lines",
         {{rect(0, 0, 50, 10), 0.9f}, {rect(200, 5, 300, 15), 0.9f}},
         {{0, 0, rect(0, 0, 50, 10)}, {1, 0, rect(200, 5, 300, 15)}}},
        {"overlap above 0.5 h is one line",
         {{rect(0, 0, 50, 10), 0.9f}, {rect(200, 4, 300, 14), 0.9f}},
         {{0, 0, rect(0, 0, 50, 10)}, {0, 1, rect(200, 4, 300, 14)}}},
        // mid = floor((26 + 30) / 2) = 28: the lower box starts at 27, the upper one ends at 29.
        {"overlapping lines are trimmed",
         {{rect(0, 26, 100, 46), 0.9f}, {rect(0, 10, 100, 30), 0.9f}},
         {{0, 0, rect(0, 10, 100, 29)}, {1, 0, rect(0, 27, 100, 46)}}},
        {"a lower line below the upper one is left alone",
         {{rect(0, 31, 100, 46), 0.9f}, {rect(0, 10, 100, 30), 0.9f}},
         {{0, 0, rect(0, 10, 100, 30)}, {1, 0, rect(0, 31, 100, 46)}}},
        {"rows from the top, columns from the left",
         {{rect(300, 60, 400, 80), 0.9f},
          {rect(0, 0, 100, 20), 0.9f},
          {rect(0, 60, 100, 80), 0.9f},
          {rect(300, 0, 400, 20), 0.9f},
          {rect(150, 62, 250, 81), 0.9f}},
         {{0, 0, rect(0, 0, 100, 20)},
          {0, 1, rect(300, 0, 400, 20)},
          {1, 0, rect(0, 60, 100, 80)},
          {1, 1, rect(150, 62, 250, 81)},
          {1, 2, rect(300, 60, 400, 80)}}},
        {"a box of fewer than four points is dropped",
         {{{{0, 0}, {10, 0}, {10, 10}}, 0.9f}, {rect(0, 30, 40, 50), 0.9f}},
         {{0, 0, rect(0, 30, 40, 50)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placed(relayout(c.boxes)), c.expected);
    }
}

// A box `length` x `thickness` around (cx, cy), turned `degrees` clockwise, corners from the
// top left.
Points slanted(double cx, double cy, double length, double thickness, double degrees) {
    const double a = degrees * 3.14159265358979 / 180.0;
    // (ux, uy) is half the length along the slant and (vx, vy) half the thickness across it. As y
    // grows downwards, a positive angle turns clockwise on the page.
    const double ux = std::cos(a) * length / 2, uy = std::sin(a) * length / 2;
    const double vx = -std::sin(a) * thickness / 2, vy = std::cos(a) * thickness / 2;
    // Rounding moves a corner by up to half a pixel, which is one reason the checks on the slope
    // allow a tolerance.
    const auto at = [](double x, double y) { return Point{int32_t(std::lround(x)), int32_t(std::lround(y))}; };
    return {at(cx - ux - vx, cy - uy - vy), at(cx + ux - vx, cy + uy - vy),
            at(cx + ux + vx, cy + uy + vy), at(cx - ux + vx, cy - uy + vy)};
}

TEST(NnOcrRelayout, LinesOfASlantedPageStayApartAndSlanted) {
    // Three lines turned 5 degrees, 50 pixels apart: their upright bounding rectangles overlap
    // by half their height. The top line comes in two pieces with a small gap.
    const double slope = std::tan(5.0 * 3.14159265358979 / 180.0);
    // Both pieces have their centres on one slanted line through (220, 100): 100 pixels to the
    // left is about 8.7 higher, 110 to the right about 9.6 lower. Their facing ends are roughly 11
    // pixels apart, near enough to join.
    const Points left = slanted(120, 100 - 100 * slope, 200, 30, 5);
    const Points right = slanted(330, 100 + 110 * slope, 200, 30, 5);
    const Points second = slanted(220, 150, 400, 30, 5);
    const Points third = slanted(220, 200, 400, 30, 5);
    // The lines are passed out of reading order, and the right piece before the left one.
    const auto findings =
        relayout({{third, 0.9f}, {right, 0.9f}, {second, 0.9f}, {left, 0.8f}});
    ASSERT_EQ(findings.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(findings[i].row, i);
        EXPECT_EQ(findings[i].col, 0u);
    }
    // The joined top line spans both pieces along the slant.
    const Points& top = findings[0].points;
    EXPECT_NEAR(top[0].x, left[0].x, 3);
    EXPECT_NEAR(top[1].x, right[1].x, 3);
    EXPECT_NEAR(double(top[1].y - top[0].y) / double(top[1].x - top[0].x), slope, 0.01);
    // Lines with nothing to join keep their exact corners; overlapping upright bounds must not
    // cause trimming here.
    EXPECT_EQ(findings[1].points, second);
    EXPECT_EQ(findings[2].points, third);
}

TEST(NnOcrRelayout, JoinedScoreIsTheRunningMean) {
    const float s1 = 0.7f;
    const float s2 = 0.8f;
    const float s3 = 0.95f;
    const auto findings =
        relayout({{rect(0, 0, 40, 20), s1}, {rect(45, 0, 85, 20), s2}, {rect(90, 0, 130, 20), s3}});
    ASSERT_EQ(findings.size(), 1u);
    // Each join averages the score so far with the next one: (0.7 + 0.8) / 2 = 0.75, then (0.75 +
    // 0.95) / 2 = 0.85, where a plain mean would give about 0.817. The comparison is exact, so the
    // order of the float operations matters too.
    EXPECT_EQ(findings[0].score, ((s1 + s2) * 0.5f + s3) * 0.5f);
    // A joined top edge is the mean plus one, here 0 + 1, while the bottom stays at the mean of
    // 20.
    EXPECT_EQ(findings[0].points, rect(0, 1, 130, 20));
}

TEST(NnOcrRelayout, OutputPairsUpToTheShorterList) {
    // Three boxes meet two scores, so the third box gets no pair.
    const auto pairs = output({rect(0, 0, 1, 1), rect(2, 2, 3, 3), rect(4, 4, 5, 5)}, {0.5f, 0.6f});
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].first, rect(2, 2, 3, 3));
    EXPECT_EQ(pairs[1].second, 0.6f);
}

}  // namespace
}  // namespace tesvani::nn::ocr::ocr_detect_ppocr
