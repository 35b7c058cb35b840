#pragma once

#include "nn/inference/float_array.h"
#include "nn/ocr/ocr_recognition_prep.h"
#include "utils/error.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The recogniser's side: running batches and greedy CTC decoding of its class probabilities.
namespace tesvani::nn::ocr::ocr_recognition_ppocr {

//! The error of an output whose class axis does not match the character list.
inline constexpr const char* CLASS_MISMATCH =
    "Character list length does not match output dimension";

//! At most this many regions go to the recogniser in one run. A region alone runs fastest (on
//! two threads): 23 ms for a 576-column line, against 26 to 30 ms per region in runs of 2 to 8 (the
//! larger tensors fall out of the caches), so sharing a run saves nothing.
inline constexpr size_t MAX_RUN_REGIONS = 1;

//! Recogniser runs made at once, each on one thread of its own (the caller's among them), by a
//! session of one thread: two single-thread runs side by side finish sooner than the same runs
//! one after another on two threads, which wait for each other at every operator.
inline constexpr size_t LANES = 2;

//! A recognised piece whose characters' mean probability is below this is dropped. Lines read
//! from the rendered test pages, turned, noisy or compressed, score 0.92 and more; what the
//! recogniser makes of coins, fur, craters or skin scores under 0.65, while a maker's name on a
//! photographed motorbike scores 0.76.
inline constexpr float MIN_CONFIDENCE = 0.7f;
//! The bar for a piece of a single character: a cup's rim or a coin reads as "O" at up to 0.76,
//! while single printed characters and short numbers score 0.99.
inline constexpr float MIN_SINGLE_CONFIDENCE = 0.9f;

//! A region run alone is cut to its own columns (rounded up to the recogniser's step of 8), but
//! not below this width, the narrowest the recogniser reads well.
inline constexpr size_t MIN_RUN_WIDTH = 320;

//! Runs the recogniser on one (n, 3, 48, width) tensor; one entry per output, absent where the
//! output does not hold 32-bit floats.
using Runner = std::function<utils::Result<std::vector<std::optional<inference::FloatArray>>>(
    const inference::FloatArray&)>;

//! Greedy CTC over (N, T, C) probabilities: per step the most probable class (a tie goes to the
//! higher index), repeats merged unless a blank (class 0) or another class lies between, blanks
//! dropped. One text per sample; a class beyond the list adds nothing.
std::vector<std::string> output(const inference::FloatArray& probabilities,
                                const std::vector<std::string>& characters);

//! A sample's text with the mean probability of its characters (0 for an empty text: a region
//! read as nothing has nothing to keep).
struct Decoded {
    std::string text;
    float confidence = 1.0f;
};
//! `output` with each text's confidence.
std::vector<Decoded> decode(const inference::FloatArray& probabilities,
                            const std::vector<std::string>& characters);

//! Recognised texts, each with its region's side data.
using Pieces = std::vector<std::pair<std::string, ocr_recognition_prep::InputExtra>>;

//! The text of each region of the batch, paired with its side data (pairing stops at the
//! shorter of samples and regions); a text whose confidence is below `min_confidence` (below
//! MIN_SINGLE_CONFIDENCE for a single character, the larger of the two) is left out. Runs the recogniser on slices of at most `max_run` regions; any failing run fails the
//! batch.
utils::Result<Pieces> recognize(
    const Runner& run, const ocr_recognition_prep::Batch& batch,
    const std::vector<std::string>& characters, size_t max_run = MAX_RUN_REGIONS,
    float min_confidence = MIN_CONFIDENCE);

//! `recognize` of each batch, one result per batch in order; the slices of all batches are shared
//! out to `lanes` threads (the calling one among them), so the runner must take runs at once.
std::vector<utils::Result<Pieces>> recognize_all(const Runner& run,
                                                 const std::vector<ocr_recognition_prep::Batch>& batches,
                                                 const std::vector<std::string>& characters,
                                                 size_t lanes = LANES,
                                                 size_t max_run = MAX_RUN_REGIONS,
                                                 float min_confidence = MIN_CONFIDENCE);

//! The rows of the pieces: pieces of a row by column (arrival order on ties), each followed by a
//! tab, a space or nothing as its separator says; rows in ascending index joined by line feeds.
std::string assemble(
    const std::vector<std::pair<std::string, ocr_recognition_prep::InputExtra>>& pieces);

}  // namespace tesvani::nn::ocr::ocr_recognition_ppocr
