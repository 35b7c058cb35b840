#pragma once

#include "nn/ocr/point.h"

#include <cstddef>
#include <utility>
#include <vector>

// Text boxes into reading order: lines from the top, pieces of a line from the left.
namespace tesvani::nn::ocr::ocr_detect_ppocr {

//! One laid-out text region.
struct DetectFinding {
    Points points;
    size_t row = 0;
    size_t col = 0;
    float score = 0.0f;
};

//! A detected box (its corners) with its score.
using ScoredBox = std::pair<Points, float>;

//! Pairs boxes with scores by index; the longer list's surplus is dropped.
std::vector<ScoredBox> output(std::vector<Points> boxes, const std::vector<float>& scores);

//! Groups the boxes into lines, joins nearly touching boxes of a line, trims boxes of
//! neighbouring lines apart and numbers them: row 0 is the top line, col 0 the leftmost piece.
//! Boxes of a page taken at a slant (the length-weighted median angle of their top edges) are
//! laid out in the page's own level frame; joined and trimmed boxes are turned back into the
//! image, the others keep their corners.
//! The result is listed row by row, each row by column. Boxes of fewer than four points are
//! dropped.
std::vector<DetectFinding> relayout(const std::vector<ScoredBox>& boxes);

}  // namespace tesvani::nn::ocr::ocr_detect_ppocr
