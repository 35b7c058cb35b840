#include "nn/ocr/ocr_detect_ppocr.h"

#include "nn/ocr/saturate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tesvani::nn::ocr::ocr_detect_ppocr {
namespace {

struct LayoutBox {
    //! Corners in the levelled frame (see `Frame`).
    Points points;
    //! The detector's corners, given back as they came unless the box was joined or trimmed.
    Points original;
    bool reshaped = false;
    float score = 0.0f;
    float center_x = 0.0f;
    float center_y = 0.0f;
    float height = 0.0f;
    int32_t min_x = 0;
    int32_t max_x = 0;
    int32_t min_y = 0;
    int32_t max_y = 0;

    // Replaces the points by the axis-aligned rectangle from top to bottom.
    void set_rectangle(int32_t top, int32_t bottom) {
        points = {{min_x, top}, {max_x, top}, {max_x, bottom}, {min_x, bottom}};
        reshaped = true;
    }
};

using Row = std::vector<LayoutBox>;

// The page turned level: lines of a photo taken at a slant are grouped, joined and trimmed as
// if the page were level, then turned back. A level page (slant 0) is left exactly as it is.
class Frame {
public:
    explicit Frame(double slant) : cos_(std::cos(slant)), sin_(std::sin(slant)), level_(slant == 0.0) {}

    Points level(const Points& points) const { return turn(points, -sin_); }
    Points unlevel(const Points& points) const { return turn(points, sin_); }

private:
    Points turn(const Points& points, double sin) const {
        if (level_) return points;
        Points out;
        for (const auto& p : points) {
            out.push_back({saturate_cast<int32_t>(std::round(p.x * cos_ - p.y * sin)),
                           saturate_cast<int32_t>(std::round(p.x * sin + p.y * cos_))});
        }
        return out;
    }

    double cos_;
    double sin_;
    bool level_;
};

// The common slant of the boxes in radians: the median angle of their top edges, each weighted
// by its length, so that a few short or stray boxes do not tip it.
double slant_of(const std::vector<ScoredBox>& boxes) {
    std::vector<std::pair<double, double>> angles;
    double total = 0.0;
    for (const auto& [points, score] : boxes) {
        if (points.size() < 4) continue;
        const double dx = double(points[1].x) - points[0].x;
        const double dy = double(points[1].y) - points[0].y;
        const double length = std::hypot(dx, dy);
        if (dx <= 0.0 || length == 0.0) continue;
        angles.emplace_back(std::atan2(dy, dx), length);
        total += length;
    }
    if (angles.empty()) return 0.0;
    std::sort(angles.begin(), angles.end());
    double seen = 0.0;
    for (const auto& [angle, weight] : angles) {
        seen += weight;
        if (seen * 2.0 >= total) return angle;
    }
    return angles.back().first;
}

LayoutBox make_box(const Points& points, const Points& original, float score) {
    LayoutBox box{points, original, false, score};
    int64_t sum_x = 0;
    int64_t sum_y = 0;
    box.min_x = box.max_x = points.front().x;
    box.min_y = box.max_y = points.front().y;
    for (const auto& p : points) {
        sum_x += p.x;
        sum_y += p.y;
        box.min_x = std::min(box.min_x, p.x);
        box.max_x = std::max(box.max_x, p.x);
        box.min_y = std::min(box.min_y, p.y);
        box.max_y = std::max(box.max_y, p.y);
    }
    box.center_x = float(sum_x) / float(points.size());
    box.center_y = float(sum_y) / float(points.size());
    box.height = float(int64_t(box.max_y) - box.min_y);
    return box;
}

// Vertical overlap of two boxes in pixels, 0 when they do not overlap.
int64_t overlap(const LayoutBox& a, const LayoutBox& b) {
    const int64_t ov = int64_t(std::min(a.max_y, b.max_y)) - std::max(a.min_y, b.min_y);
    return std::max<int64_t>(ov, 0);
}

// Boxes in the given order into rows; `anchor` picks the box of the open row to compare with.
template <typename Anchor>
std::vector<Row> group_rows(std::vector<LayoutBox> boxes, float ratio, Anchor anchor) {
    std::vector<Row> rows;
    for (auto& box : boxes) {
        if (!rows.empty()) {
            const LayoutBox& other = anchor(rows.back());
            if (float(overlap(box, other)) > ratio * std::fmin(other.height, box.height)) {
                rows.back().push_back(std::move(box));
                continue;
            }
        }
        rows.push_back({std::move(box)});
    }
    return rows;
}

LayoutBox join(const LayoutBox& left, const LayoutBox& right) {
    LayoutBox joined;
    joined.original = left.original;
    joined.min_x = std::min(left.min_x, right.min_x);
    joined.max_x = std::max(left.max_x, right.max_x);
    const int32_t top = int32_t((int64_t(left.min_y) + right.min_y) / 2 + 1);
    const int32_t bottom = int32_t((int64_t(left.max_y) + right.max_y) / 2);
    joined.min_y = top;
    joined.max_y = bottom;
    joined.score = (right.score + left.score) * 0.5f;
    joined.center_x = float(int64_t(joined.min_x) + joined.max_x) * 0.5f;
    joined.center_y = float(int64_t(top) + bottom) * 0.5f;
    joined.height = float(int64_t(bottom) - top);
    joined.set_rectangle(top, bottom);
    return joined;
}

// Joins neighbours of one line whose gap is within 0.6 of the smaller height.
Row join_row(Row row) {
    std::stable_sort(row.begin(), row.end(), [](const LayoutBox& a, const LayoutBox& b) {
        return a.center_x < b.center_x;
    });
    Row stack;
    for (auto& current : row) {
        LayoutBox c = std::move(current);
        while (!stack.empty()) {
            const LayoutBox& top = stack.back();
            if (float(top.max_x) + std::fmin(top.height, c.height) * 0.6f >= float(c.min_x)) {
                c = join(top, c);
                stack.pop_back();
            } else {
                break;
            }
        }
        stack.push_back(std::move(c));
    }
    return stack;
}

// Where a box of the lower line reaches into a box of the line above, both give up the
// overlap around its middle.
void trim(Row& upper, Row& lower) {
    for (auto& a : lower) {
        for (auto& b : upper) {
            if (!(b.max_x >= a.min_x && b.min_x <= a.max_x && a.min_y <= b.max_y)) continue;
            const int32_t mid =
                saturate_cast<int32_t>(std::floor(float(int64_t(a.min_y) + b.max_y) * 0.5f));
            a.set_rectangle(mid - 1, a.max_y);
            a.min_y = mid - 1;
            a.height = float(int64_t(a.max_y) - (mid - 1));
            a.center_y = float(int64_t(a.max_y) + mid - 1) * 0.5f;
            b.points[2].y = mid + 1;
            b.points[3].y = mid + 1;
            b.reshaped = true;
            b.max_y = mid + 1;
            b.center_y = float(int64_t(mid) + 1 + b.min_y) * 0.5f;
        }
    }
}

}  // namespace

std::vector<ScoredBox> output(std::vector<Points> boxes, const std::vector<float>& scores) {
    std::vector<ScoredBox> pairs;
    const size_t n = std::min(boxes.size(), scores.size());
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(std::move(boxes[i]), scores[i]);
    return pairs;
}

std::vector<DetectFinding> relayout(const std::vector<ScoredBox>& input) {
    const Frame frame(slant_of(input));
    std::vector<LayoutBox> boxes;
    for (const auto& [points, score] : input) {
        // Everything below relies on four corners; anything less is not a region.
        if (points.size() < 4) continue;
        boxes.push_back(make_box(frame.level(points), points, score));
    }
    std::stable_sort(boxes.begin(), boxes.end(), [](const LayoutBox& a, const LayoutBox& b) {
        return a.center_y < b.center_y;
    });
    std::vector<Row> rows = group_rows(
        std::move(boxes), 0.8f, [](const Row& row) -> const LayoutBox& { return row.back(); });
    for (auto& row : rows) row = join_row(std::move(row));
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.front().center_y < b.front().center_y;
    });
    for (size_t i = 1; i < rows.size(); ++i) trim(rows[i - 1], rows[i]);

    std::vector<LayoutBox> flat;
    for (auto& row : rows) {
        for (auto& box : row) flat.push_back(std::move(box));
    }
    std::stable_sort(flat.begin(), flat.end(), [](const LayoutBox& a, const LayoutBox& b) {
        return a.center_y > b.center_y;
    });
    rows = group_rows(std::move(flat), 0.5f,
                      [](const Row& row) -> const LayoutBox& { return row.front(); });
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(),
                         [](const LayoutBox& a, const LayoutBox& b) { return a.min_x < b.min_x; });
    }
    std::reverse(rows.begin(), rows.end());

    std::vector<DetectFinding> findings;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            LayoutBox& box = rows[r][c];
            Points points = box.reshaped ? frame.unlevel(box.points) : std::move(box.original);
            findings.push_back({std::move(points), r, c, box.score});
        }
    }
    return findings;
}

}  // namespace tesvani::nn::ocr::ocr_detect_ppocr
