/*
 * Turns a map of text probabilities into scored boxes in the destination image's pixels. The map
 * is thresholded into a binary image, its contours are put in raster order and cut to the
 * candidate limit, and each contour then takes one of two routes: integer geometry for an upright
 * blob, a rotated rectangle for a slanted one. Both routes run the same steps in the same order
 * (size check, score, growth, second size check, scaling), and a candidate may drop out at several
 * of them. Boxes and scores are appended together, so an index means the same candidate in both
 * lists. A last pass orders the corners, clamps them to the destination and drops boxes that end
 * up too thin.
 */
#include "nn/ocr/ocr_detect_ppocr/ppocr.h"

#include "nn/ocr/saturate.h"

#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <numeric>
#include <optional>

namespace tesvani::nn::ocr::ocr_detect_ppocr::ppocr {
namespace {

// The unclip offsets paths in hundredths of a pixel.
constexpr double UNCLIP_SCALE = 100.0;

// Starts inside out, so the first point added sets all four limits. With no point added the
// minimum stays above the maximum and a width taken from it would overflow, so callers must add at
// least one.
struct Bounds {
    int32_t min_x = INT32_MAX;
    int32_t max_x = INT32_MIN;
    int32_t min_y = INT32_MAX;
    int32_t max_y = INT32_MIN;

    template <typename P>
    void add(const P& p) {
        min_x = std::min<int32_t>(min_x, int32_t(p.x));
        max_x = std::max<int32_t>(max_x, int32_t(p.x));
        min_y = std::min<int32_t>(min_y, int32_t(p.y));
        max_y = std::max<int32_t>(max_y, int32_t(p.y));
    }
};

// The box of a contour, with float half sides and ceilings; for contour points (never
// negative) it is their bounding rectangle.
Points contour_box(const std::vector<cv::Point>& contour, int32_t& w, int32_t& h) {
    Bounds b;
    for (const auto& p : contour) b.add(p);
    w = b.max_x - b.min_x;
    h = b.max_y - b.min_y;
    // The integer centre loses its half on an odd side, and the ceiling below wins it back:
    // columns 10 to 15 give w = 5, cx = 12, hw = 2.5, and the ceilings of 9.5 and 14.5 are 10 and
    // 15 again.
    const int32_t cx = (b.min_x + b.max_x) / 2;
    const int32_t cy = (b.min_y + b.max_y) / 2;
    const float hw = float(w) * 0.5f;
    const float hh = float(h) * 0.5f;
    const auto at = [](float v) { return saturate_cast<int32_t>(std::ceil(v)); };
    return corner_order({{at(float(cx) - hw), at(float(cy) - hh)},
                         {at(float(cx) + hw), at(float(cy) - hh)},
                         {at(float(cx) + hw), at(float(cy) + hh)},
                         {at(float(cx) - hw), at(float(cy) + hh)}});
}

float box_score_fast(const ProbabilityMap& map, const Points& box) {
    Bounds b;
    for (const auto& p : box) b.add(p);
    // Both ends count as inside, so a box over columns 10 to 14 and rows 4 to 6 averages 15 cells.
    // Clamping to the map first keeps the reads in bounds and the divisor equal to the number of
    // cells summed.
    const int64_t x0 = std::max<int64_t>(b.min_x, 0);
    const int64_t y0 = std::max<int64_t>(b.min_y, 0);
    const int64_t x1 = std::min<int64_t>(b.max_x, int64_t(map.width) - 1);
    const int64_t y1 = std::min<int64_t>(b.max_y, int64_t(map.height) - 1);
    // A box wholly off the map has no cells; returning here also avoids a division by zero or a
    // negative count.
    if (x0 > x1 || y0 > y1) return 0.0f;
    float sum = 0.0f;
    for (int64_t y = y0; y <= y1; ++y) {
        const float* row = map.values.data() + size_t(y) * map.width;
        for (int64_t x = x0; x <= x1; ++x) sum += row[x];
    }
    return sum / float((x1 - x0 + 1) * (y1 - y0 + 1));
}

float contour_score(const ProbabilityMap& map, const std::vector<cv::Point>& contour) {
    float sum = 0.0f;
    size_t count = 0;
    for (const auto& p : contour) {
        // Points off the map count neither in the sum nor in the divisor, so they do not pull the
        // mean down.
        if (p.x < 0 || p.y < 0 || size_t(p.x) >= map.width || size_t(p.y) >= map.height) continue;
        sum += map.values[size_t(p.y) * map.width + size_t(p.x)];
        ++count;
    }
    return count == 0 ? 0.0f : sum / float(count);
}

// Grows the polygon by area * ratio / perimeter with round joins; the grown path is in
// hundredths of a pixel, absent when the offset gives nothing (the candidate is then dropped).
std::optional<ClipperLib::Path> unclip(const std::vector<cv::Point2d>& box, float ratio) {
    ClipperLib::Path path;
    double area = 0.0;
    double perimeter = 0.0;
    for (size_t i = 0; i < box.size(); ++i) {
        const cv::Point2d& a = box[i];
        const cv::Point2d& b = box[(i + 1) % box.size()];
        // Clipper works on integer coordinates; scaling by 100 first keeps two decimals of a
        // slanted corner that whole pixels would lose.
        path.emplace_back(saturate_cast<int64_t>(a.x * UNCLIP_SCALE),
                          saturate_cast<int64_t>(a.y * UNCLIP_SCALE));
        // Shoelace sum: twice the signed area, negative for one winding direction. The absolute
        // value taken below makes the result independent of the order in which the corners run.
        area += a.x * b.y - b.x * a.y;
        perimeter += std::hypot(a.x - b.x, a.y - b.y);
    }
    const float area_px = float(std::abs(area) * 0.5);
    const float perimeter_px = float(perimeter);
    // All corners coincide: the path goes back ungrown, as the distance would divide by zero.
    if (perimeter_px == 0.0f) return path;
    // With ratio 2 a box of 100 by 20 has area 2000 and perimeter 240, so each side moves out by
    // 2000 * 2 / 240, about 16.7 pixels. A long thin box thus grows mostly in proportion to its
    // height.
    const float distance = area_px * ratio / perimeter_px;
    ClipperLib::Paths solution;
    try {
        ClipperLib::ClipperOffset offset(200.0, 0.0);
        offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
        // The distance must be in the same hundredths as the path, hence the second use of the
        // scale.
        offset.Execute(solution, double(distance) * UNCLIP_SCALE);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Only the first path of the result is used; the growth of a single convex box is one outline.
    if (solution.empty() || solution.front().empty()) return std::nullopt;
    return std::move(solution.front());
}

// Whole pixels of a grown path, truncated towards zero.
Points to_pixels(const ClipperLib::Path& path) {
    Points points;
    for (const auto& p : path) {
        points.push_back({saturate_cast<int32_t>(double(p.X) / UNCLIP_SCALE),
                          saturate_cast<int32_t>(double(p.Y) / UNCLIP_SCALE)});
    }
    return points;
}

// The box of the grown polygon in integer halves: an odd side ends one pixel short.
Points polygon_box(const Points& polygon, int32_t& w, int32_t& h) {
    Bounds b;
    for (const auto& p : polygon) b.add(p);
    w = b.max_x - b.min_x;
    h = b.max_y - b.min_y;
    const int32_t cx = (b.min_x + b.max_x) / 2;
    const int32_t cy = (b.min_y + b.max_y) / 2;
    // Columns 10 to 15 give w = 5, hw = 2 and cx = 12, so the box spans 10 to 14. The caller still
    // receives w = 5, and its size check uses that full side.
    const int32_t hw = w / 2;
    const int32_t hh = h / 2;
    return corner_order(
        {{cx - hw, cy - hh}, {cx + hw, cy - hh}, {cx + hw, cy + hh}, {cx - hw, cy + hh}});
}

int32_t clamp_to(int32_t v, uint32_t size) {
    // A size of 0 would make the upper limit -1, which std::clamp must not be given below its
    // lower limit of 0; the limit is therefore raised to 0 on the next line.
    const int64_t high = std::min<int64_t>(int64_t(size) - 1, INT32_MAX);
    return int32_t(std::clamp<int64_t>(v, 0, std::max<int64_t>(high, 0)));
}

// The corners of a rotated rectangle; a rectangle whose sides run along the axes has two
// distinct x and two distinct y.
std::vector<cv::Point2f> corners_of(const cv::RotatedRect& rect) {
    // The rectangle writes four corners through the pointer, so the vector must already have its
    // size. Neighbouring entries share a side, which the side lengths in `call` and the polygon in
    // `unclip` depend on.
    std::vector<cv::Point2f> corners(4);
    rect.points(corners.data());
    return corners;
}

// Whether a blob is better described by its bounding rectangle than by its rotated one: a
// level blob (the rotated rectangle runs along the axes), a compact one (a character, a hole),
// or one whose rotated rectangle saves little area (the ragged edge of a level line).
bool upright(const std::vector<cv::Point>& contour, const cv::RotatedRect& rotated) {
    // Which side OpenCV calls width depends on the angle, so the sides are ranked before they are
    // compared.
    const float long_side = std::max(rotated.size.width, rotated.size.height);
    const float short_side = std::min(rotated.size.width, rotated.size.height);
    if (long_side < 2.0f * short_side) return true;
    const cv::Rect bounds = cv::boundingRect(contour);
    // boundingRect counts pixels while the rotated rectangle measures between pixel centres:
    // columns 10 to 15 are 6 wide in one and 5 in the other. Taking 1 off makes the areas
    // comparable.
    const float upright_area = float(bounds.width - 1) * float(bounds.height - 1);
    // A strip of 100 by 10 at 45 degrees has area 1000 against an upright rectangle of about 78 by
    // 78, some 6050, and counts as slanted. A level line one pixel high has area 0 on both sides
    // and counts as upright.
    return long_side * short_side >= 0.9f * upright_area;
}

// Mean of the map over the cells inside the polygon: a slanted line is judged by its own
// region, not by the background its upright bounding rectangle takes in.
float polygon_score(const ProbabilityMap& map, const std::vector<cv::Point2f>& polygon) {
    float min_x = polygon.front().x;
    float max_x = min_x;
    float min_y = polygon.front().y;
    float max_y = min_y;
    for (const auto& p : polygon) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // Both ends are clamped into the map, so the window holds at least one cell and the row reads
    // below stay in bounds.
    const int x0 = std::clamp(int(std::floor(min_x)), 0, int(map.width) - 1);
    const int x1 = std::clamp(int(std::ceil(max_x)), 0, int(map.width) - 1);
    const int y0 = std::clamp(int(std::floor(min_y)), 0, int(map.height) - 1);
    const int y1 = std::clamp(int(std::ceil(max_y)), 0, int(map.height) - 1);
    cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
    std::vector<cv::Point> shifted;
    for (const auto& p : polygon) {
        // The mask covers only the window, so the polygon is moved to put map cell (x0, y0) at
        // mask cell (0, 0). fillPoly clips whatever still reaches outside.
        shifted.emplace_back(int(std::lround(p.x)) - x0, int(std::lround(p.y)) - y0);
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted}, cv::Scalar(1));
    double sum = 0.0;
    size_t count = 0;
    for (int y = y0; y <= y1; ++y) {
        const float* row = map.values.data() + size_t(y) * map.width;
        const uint8_t* inside = mask.ptr<uint8_t>(y - y0);
        for (int x = x0; x <= x1; ++x) {
            if (inside[x - x0] == 0) continue;
            sum += row[x];
            ++count;
        }
    }
    return count == 0 ? 0.0f : float(sum / double(count));
}

}  // namespace

Points corner_order(const Points& points) {
    if (points.size() != 4) return points;
    Points sorted = points;
    // After sorting by x the first two points are the left side and the last two the right; each
    // pair is then split by y. For (8,0), (10,6), (2,9), (0,3) the left pair is (0,3), (2,9) and
    // the right pair (8,0), (10,6), giving (0,3), (8,0), (10,6), (2,9).
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Point& a, const Point& b) { return a.x < b.x; });
    const bool left_swap = sorted[1].y < sorted[0].y;
    const bool right_swap = sorted[3].y < sorted[2].y;
    const Point& top_left = left_swap ? sorted[1] : sorted[0];
    const Point& bottom_left = left_swap ? sorted[0] : sorted[1];
    const Point& top_right = right_swap ? sorted[3] : sorted[2];
    const Point& bottom_right = right_swap ? sorted[2] : sorted[3];
    return {top_left, top_right, bottom_right, bottom_left};
}

Detections DBPostProcess::call(ProbabilityMap map, uint32_t dest_height,
                               uint32_t dest_width) const {
    Detections result;
    const size_t height = map.height;
    const size_t width = map.width;
    // OpenCV takes its sizes as int, and the loops read height * width values, so a map that is
    // empty, too large or short of values gives an empty result.
    if (height == 0 || width == 0 || height > size_t(INT_MAX) || width > size_t(INT_MAX) ||
        map.values.size() < height * width) {
        return result;
    }
    cv::Mat binary(int(height), int(width), CV_8UC1);
    for (size_t i = 0; i < height * width; ++i) {
        // One flat index can walk the whole image because a newly allocated cv::Mat has no gaps
        // between its rows. NaN fails the comparison and becomes background.
        binary.data[i] = map.values[i] > threshold ? 255 : 0;
    }
    std::vector<std::vector<cv::Point>> contours;
    // RETR_LIST returns the borders of holes along with outer ones, so a hole is a candidate too.
    // CHAIN_APPROX_NONE keeps every border pixel, which `contour_score` needs to average the whole
    // border and not just its corners.
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    // The finder lists borders in its own order; candidates are taken in raster order of the
    // pixel where each border starts.
    std::vector<size_t> order(contours.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const cv::Point& pa = contours[a].front();
        const cv::Point& pb = contours[b].front();
        return pa.y != pb.y ? pa.y < pb.y : pa.x < pb.x;
    });
    // The cut must follow the sort, or the candidates kept would depend on the finder's own order.
    if (order.size() > max_candidates) order.resize(max_candidates);

    std::vector<Points> boxes;
    std::vector<float> scores;
    for (size_t index : order) {
        const auto& contour = contours[index];
        if (contour.empty()) continue;
        const cv::RotatedRect rotated = cv::minAreaRect(contour);
        const auto corners = corners_of(rotated);
        std::optional<Points> expanded;
        float score = 0.0f;
        if (upright(contour, rotated)) {
            // A level blob keeps the integer geometry of its bounding rectangle.
            int32_t w = 0;
            int32_t h = 0;
            const Points box = contour_box(contour, w, h);
            // w and h are last pixel minus first, so with min_size 3 a blob must be at least 4
            // pixels across.
            if (std::min(w, h) < min_size) continue;
            score = score_mode == "fast" ? box_score_fast(map, box) : contour_score(map, contour);
            if (score < box_threshold) continue;
            std::vector<cv::Point2d> polygon;
            for (const auto& p : box) polygon.emplace_back(p.x, p.y);
            const auto grown = unclip(polygon, unclip_ratio);
            if (!grown) continue;
            Points box_grown = polygon_box(to_pixels(*grown), w, h);
            // `polygon_box` has overwritten w and h, so this tests the grown box, still in map
            // pixels.
            if (std::min(w, h) < min_size + 2) continue;
            for (auto& p : box_grown) {
                // From map to destination pixels, x to the nearest and y upwards: coordinate 1 on
                // a map side of 64 for a destination side of 80 is 1.25, which becomes 1 as x and
                // 2 as y.
                p.x = saturate_cast<int32_t>(
                    std::round(float(p.x) / float(width) * float(dest_width)));
                p.y = saturate_cast<int32_t>(
                    std::ceil(float(p.y) / float(height) * float(dest_height)));
            }
            expanded = std::move(box_grown);
        } else {
            // A slanted blob: its rotated rectangle is scored, grown and scaled.
            const cv::Point2f a = corners[0] - corners[1];
            const cv::Point2f b = corners[1] - corners[2];
            if (std::min(std::hypot(a.x, a.y), std::hypot(b.x, b.y)) < float(min_size)) continue;
            score = score_mode == "fast" ? polygon_score(map, corners)
                                         : contour_score(map, contour);
            if (score < box_threshold) continue;
            std::vector<cv::Point2d> polygon(corners.begin(), corners.end());
            const auto grown = unclip(polygon, unclip_ratio);
            if (!grown) continue;
            std::vector<cv::Point2f> grown_points;
            for (const auto& p : *grown) {
                grown_points.emplace_back(float(double(p.X) / UNCLIP_SCALE),
                                          float(double(p.Y) / UNCLIP_SCALE));
            }
            // Round joins turn the four corners into arcs of many points; fitting a rectangle
            // again brings the outline back to four. The points stay fractional until they are
            // scaled, unlike those of the upright route.
            const cv::RotatedRect outer = cv::minAreaRect(grown_points);
            if (std::min(outer.size.width, outer.size.height) < float(min_size + 2)) continue;
            Points box_grown;
            for (const auto& p : corners_of(outer)) {
                box_grown.push_back(
                    {saturate_cast<int32_t>(std::round(p.x / float(width) * float(dest_width))),
                     saturate_cast<int32_t>(
                         std::round(p.y / float(height) * float(dest_height)))});
            }
            expanded = std::move(box_grown);
        }
        boxes.push_back(std::move(*expanded));
        scores.push_back(score);
    }

    for (size_t i = 0; i < boxes.size(); ++i) {
        // The side checks below read box[0] to box[1] as the top and box[0] to box[3] as the left
        // side, so the corners must be ordered first.
        Points box = corner_order(boxes[i]);
        for (auto& p : box) {
            p.x = clamp_to(p.x, dest_width);
            p.y = clamp_to(p.y, dest_height);
        }
        // 64-bit squares: the sides of a very large image overflow 32 bits.
        const auto side = [](const Point& a, const Point& b) {
            const int64_t dx = int64_t(a.x) - b.x;
            const int64_t dy = int64_t(a.y) - b.y;
            return std::sqrt(float(dx * dx + dy * dy));
        };
        // Measured after clamping, so a box that lay mostly outside the destination goes too. A
        // side of exactly 3 is dropped, one of 4 stays.
        if (side(box[0], box[1]) <= 3.0f || side(box[0], box[3]) <= 3.0f) continue;
        result.boxes.push_back(std::move(box));
        result.scores.push_back(scores[i]);
    }
    return result;
}

}  // namespace tesvani::nn::ocr::ocr_detect_ppocr::ppocr
