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

//! At most this many regions go to the recogniser in one run: memory grows with the tensor and
//! the time per region rises past it.
inline constexpr size_t MAX_RUN_REGIONS = 8;

//! Runs the recogniser on one (n, 3, 48, width) tensor; one entry per output, absent where the
//! output does not hold 32-bit floats.
using Runner = std::function<utils::Result<std::vector<std::optional<inference::FloatArray>>>(
    const inference::FloatArray&)>;

//! Greedy CTC over (N, T, C) probabilities: per step the most probable class (a tie goes to the
//! higher index), repeats merged unless a blank (class 0) or another class lies between, blanks
//! dropped. One text per sample; a class beyond the list adds nothing.
std::vector<std::string> output(const inference::FloatArray& probabilities,
                                const std::vector<std::string>& characters);

//! The text of each region of the batch, paired with its side data (pairing stops at the
//! shorter of samples and regions). Runs the recogniser on slices of at most `max_run` regions;
//! any failing run fails the batch.
utils::Result<std::vector<std::pair<std::string, ocr_recognition_prep::InputExtra>>> recognize(
    const Runner& run, const ocr_recognition_prep::Batch& batch,
    const std::vector<std::string>& characters, size_t max_run = MAX_RUN_REGIONS);

//! The rows of the pieces: pieces of a row by column (arrival order on ties), each followed by a
//! tab, a space or nothing as its separator says; rows in ascending index joined by line feeds.
std::string assemble(
    const std::vector<std::pair<std::string, ocr_recognition_prep::InputExtra>>& pieces);

}  // namespace tesvani::nn::ocr::ocr_recognition_ppocr
