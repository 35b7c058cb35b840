#pragma once

#include "nn/ocr/point.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Differentiable-binarisation post-processing: the text detector's probability map to boxes.
namespace tesvani::nn::ocr::ocr_detect_ppocr::ppocr {

//! A map of text probabilities, `height` rows of `width` values, row-major.
struct ProbabilityMap {
    size_t height = 0;
    size_t width = 0;
    std::vector<float> values;
};

//! Boxes in the destination image's pixels (four corners in corner order: upright rectangles for
//! level blobs, rotated ones for slanted blobs) and one score each.
struct Detections {
    std::vector<Points> boxes;
    std::vector<float> scores;
};

//! The settings of the post-processing; the defaults are the ones the detection pass uses.
struct DBPostProcess {
    //! "fast": a candidate scores the mean of the map over its box (a slanted box: over the cells
    //! inside it); otherwise over its contour.
    std::string score_mode = "fast";
    //! Only this many contours are examined, the first ones in raster order of their start.
    size_t max_candidates = 1000;
    //! A map value strictly above this is text.
    float threshold = 0.3f;
    //! Candidates scoring below this are dropped; equal is kept.
    float box_threshold = 0.64f;
    //! Scales how far a box grows before recognition.
    float unclip_ratio = 2.0f;
    //! Candidates whose shorter side is below this are dropped (below this + 2 after growing).
    int32_t min_size = 3;

    //! Boxes of the text blobs of `map`, scaled to a destination of `dest_height` x
    //! `dest_width` pixels (both at least 1). Pure; never fails.
    Detections call(ProbabilityMap map, uint32_t dest_height, uint32_t dest_width) const;
};

//! Orders four corners as top-left, top-right, bottom-right, bottom-left.
Points corner_order(const Points& points);

}  // namespace tesvani::nn::ocr::ocr_detect_ppocr::ppocr
