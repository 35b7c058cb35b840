/*
 * Runs the text recogniser over batches of regions and turns its class probabilities into strings.
 * Each batch is cut into slices of at most `max_run` regions; a slice is run, decoded step by step
 * and filtered by confidence, and every surviving text keeps the layout data of its region. The
 * slices go one after another or are shared among several threads, with results gathered in slice
 * order either way. The pieces can finally be put together by row and column into one text.
 */
#include "nn/ocr/ocr_recognition_ppocr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesvani::nn::ocr::ocr_recognition_ppocr {

using ocr_recognition_prep::InputExtra;

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): a two-byte character such as
// C3 A9 counts once.
size_t code_points(const std::string& text) {
    return size_t(std::count_if(text.begin(), text.end(),
                                [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// The class of highest probability, the last of equals. Thousands of classes per step: the
// highest value is found four at a time, then its last place; a step holding NaN is read one
// by one, each class against the best so far, as it always was.
size_t most_probable(const float* step, size_t classes) {
    if (classes == 0) return 0;
    const auto one_by_one = [&] {
        size_t best = 0;
        for (size_t c = 1; c < classes; ++c) {
            // `>=` lets the later of equal classes win. Comparisons with NaN are false, so a NaN
            // in class 0 stays the best, and a NaN further on is never chosen; the vector path
            // cannot reproduce this and hands such steps back here.
            if (step[c] >= step[best]) best = c;
        }
        return best;
    };
#if defined(__SSE2__)
    if (classes < 8) return one_by_one();
    __m128 highest = _mm_loadu_ps(step);
    // _mm_max_ps returns its second operand when either one is NaN, so a NaN can vanish from the
    // maximum. It is therefore recorded separately, here and for each later group.
    __m128 unordered = _mm_cmpunord_ps(highest, highest);
    size_t c = 4;
    for (; c + 4 <= classes; c += 4) {
        const __m128 v = _mm_loadu_ps(step + c);
        highest = _mm_max_ps(highest, v);
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, highest);
    float top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    bool nan = _mm_movemask_ps(unordered) != 0;
    // The up to three classes left after the last full group of four.
    for (; c < classes; ++c) {
        nan = nan || std::isnan(step[c]);
        top = std::max(top, step[c]);
    }
    if (nan) return one_by_one();
    // The search runs backwards so that its first hit is the last of equals. With 10 classes it
    // tests 9 and 8 singly until k is a multiple of four, then 4 to 7 and 0 to 3 as groups.
    size_t k = classes;
    for (; k % 4 != 0; --k) {
        if (step[k - 1] == top) return k - 1;
    }
    const __m128 wanted = _mm_set1_ps(top);
    for (; k >= 4; k -= 4) {
        const int found = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(step + k - 4), wanted));
        // Bit i of the mask stands for lane i, so the highest set bit is the last match: with k =
        // 8 and mask 0101 it is bit 2, class 8 - 4 + 2 = 6.
        if (found != 0) return k - 4 + size_t(31 - __builtin_clz(unsigned(found)));
    }
    return 0;
#else
    return one_by_one();
#endif
}

}  // namespace

std::vector<std::string> output(const inference::FloatArray& probabilities,
                                const std::vector<std::string>& characters) {
    std::vector<std::string> texts;
    // The same decoding with the confidences left out; texts keep the order of the samples.
    for (auto& decoded : decode(probabilities, characters)) texts.push_back(std::move(decoded.text));
    return texts;
}

std::vector<Decoded> decode(const inference::FloatArray& probabilities,
                            const std::vector<std::string>& characters) {
    std::vector<Decoded> texts;
    if (probabilities.ndim() != 3) return texts;
    // Negative dimensions become 0, as converting them to size_t directly would give huge counts.
    const auto samples = size_t(std::max<int64_t>(probabilities.shape[0], 0));
    const auto steps = size_t(std::max<int64_t>(probabilities.shape[1], 0));
    const auto classes = size_t(std::max<int64_t>(probabilities.shape[2], 0));
    // The loops index by shape alone, so data shorter than the shape promises is refused here with
    // an empty result.
    if (probabilities.data.size() < samples * steps * classes) return texts;
    for (size_t n = 0; n < samples; ++n) {
        std::string text;
        double sum = 0.0;
        size_t kept = 0;
        size_t previous = 0;
        for (size_t t = 0; t < steps; ++t) {
            const float* step = probabilities.data.data() + (n * steps + t) * classes;
            const size_t best = most_probable(step, classes);
            const bool repeat = t > 0 && best == previous;
            // Updated before the skip, so that class 0 between two equal classes separates them:
            // best classes 5, 5, 0, 5 give character 5 twice, while 5, 5, 5 give it once.
            previous = best;
            if (repeat || best == 0 || best >= characters.size()) continue;
            text += characters[best];
            // Only steps that add a character count towards the confidence, each with the first
            // step of its run; repeats and class 0 leave the mean alone.
            sum += step[best];
            ++kept;
        }
        // A sample without characters still gets an entry, empty and with confidence 0, so that
        // index n keeps matching its region.
        texts.push_back({std::move(text), kept == 0 ? 0.0f : float(sum / double(kept))});
    }
    return texts;
}

namespace {

// The columns a run of regions [start, start + count) of the batch is given: a region run alone
// leaves out the edge columns its bucket padded it with, as the recogniser's time grows with the
// width.
size_t run_width(const ocr_recognition_prep::Batch& batch, size_t start, size_t count) {
    // Needs a tensor of four dimensions; callers come here only for regions counted by
    // `region_count`, which makes sure of that.
    const auto width = size_t(batch.tensor.shape[3]);
    if (count != 1 || start >= batch.widths.size()) return width;
    // Rounded up to a multiple of 8, so a width of 101 becomes 104, then held between
    // MIN_RUN_WIDTH and the batch's own width, the latter winning.
    return std::min(width, std::max<size_t>(MIN_RUN_WIDTH, (batch.widths[start] + 7) / 8 * 8));
}

// The pieces of regions [start, start + count) of the batch, from one run.
utils::Result<Pieces> recognize_slice(const Runner& run, const ocr_recognition_prep::Batch& batch,
                                      size_t start, size_t count,
                                      const std::vector<std::string>& characters,
                                      float min_confidence) {
    // A batch of crops has each region's tensor made here, on the lane that reads it.
    auto slice = ocr_recognition_prep::regions_tensor(batch, start, count,
                                                      run_width(batch, start, count));
    if (!slice) return std::move(slice).error();
    auto outputs = run(*slice);
    if (!outputs) return std::move(outputs).error();
    // Outputs may be absent; the first one present is taken as the probabilities.
    auto first = std::find_if(outputs->begin(), outputs->end(),
                              [](const auto& output) { return output.has_value(); });
    if (first == outputs->end()) return utils::Error("模型输出为空");
    const inference::FloatArray& probabilities = **first;
    if (probabilities.ndim() != 3) {
        return utils::Error("incompatible shape: the recogniser output is not three-dimensional");
    }
    // A class index is used directly as an index into `characters`, so differing counts would put
    // wrong characters into the text.
    if (size_t(std::max<int64_t>(probabilities.shape[2], 0)) != characters.size()) {
        return utils::Error(CLASS_MISMATCH);
    }
    auto texts = decode(probabilities, characters);
    Pieces pieces;
    for (size_t i = 0; i < texts.size() && start + i < batch.extras.size() && i < count; ++i) {
        // A text of one character has to pass the stricter of the two limits.
        const float bar = code_points(texts[i].text) == 1
                              ? std::max(min_confidence, MIN_SINGLE_CONFIDENCE)
                              : min_confidence;
        // Dropped regions leave no gap, so a piece's position says nothing about its region; the
        // extra stored with it does.
        if (texts[i].confidence < bar) continue;
        pieces.emplace_back(std::move(texts[i].text), batch.extras[start + i]);
    }
    return pieces;
}

// Returns 0 for a tensor of any other rank, so the slicing loops simply do nothing for such a
// batch.
size_t region_count(const ocr_recognition_prep::Batch& batch) {
    const auto& tensor = batch.tensor;
    return tensor.ndim() == 4 && tensor.shape[0] > 0 ? size_t(tensor.shape[0]) : 0;
}

}  // namespace

utils::Result<Pieces> recognize(const Runner& run, const ocr_recognition_prep::Batch& batch,
                                const std::vector<std::string>& characters, size_t max_run,
                                float min_confidence) {
    Pieces pieces;
    const size_t regions = region_count(batch);
    // A step of 0 would never advance the loop. Ten regions with a `max_run` of 4 are run as 4, 4
    // and 2.
    max_run = std::max<size_t>(max_run, 1);
    for (size_t start = 0; start < regions; start += max_run) {
        auto slice = recognize_slice(run, batch, start, std::min(max_run, regions - start),
                                     characters, min_confidence);
        // The first failure ends the whole call, and pieces already gathered are lost with it.
        if (!slice) return std::move(slice).error();
        for (auto& piece : *slice) pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::vector<utils::Result<Pieces>> recognize_all(const Runner& run,
                                                 const std::vector<ocr_recognition_prep::Batch>& batches,
                                                 const std::vector<std::string>& characters,
                                                 size_t lanes, size_t max_run,
                                                 float min_confidence) {
    // One run: `count` regions of batch `batch` from `start`. Its cost is regions times columns,
    // used only to order the work.
    struct Slice {
        size_t batch = 0;
        size_t start = 0;
        size_t count = 0;
        size_t cost = 0;
    };
    std::vector<Slice> slices;
    max_run = std::max<size_t>(max_run, 1);
    for (size_t b = 0; b < batches.size(); ++b) {
        const size_t regions = region_count(batches[b]);
        for (size_t start = 0; start < regions; start += max_run) {
            const size_t count = std::min(max_run, regions - start);
            slices.push_back({b, start, count, count * run_width(batches[b], start, count)});
        }
    }
    // The costliest runs first, so that the lanes end close together.
    std::vector<size_t> order(slices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return slices[a].cost > slices[b].cost; });
    // Sized before any thread starts and never resized, so the lanes can write to different slots
    // without a lock.
    std::vector<std::optional<utils::Result<Pieces>>> done(slices.size());
    // Each lane takes the next slice not yet taken; each result has its own slot.
    std::atomic<size_t> next{0};
    const auto lane = [&] {
        // The atomic increment hands each position to one lane only. `run` may be called from
        // several threads at once when `lanes` is above 1, so it must allow that.
        for (size_t taken = next++; taken < order.size(); taken = next++) {
            const Slice& s = slices[order[taken]];
            done[order[taken]].emplace(recognize_slice(run, batches[s.batch], s.start, s.count,
                                                       characters, min_confidence));
        }
    };
    {
        // The jthreads join when this block closes, so every slot is filled before the results are
        // read below.
        std::vector<std::jthread> helpers;
        const size_t threads = std::min(std::max<size_t>(lanes, 1), slices.size());
        // Counting starts at 1 because the calling thread works as a lane itself.
        for (size_t i = 1; i < threads; ++i) helpers.emplace_back(lane);
        lane();
    }
    // A batch fails with its first failing slice, as one run after another would.
    std::vector<utils::Result<Pieces>> results(batches.size(), Pieces{});
    std::vector<bool> failed(batches.size(), false);
    // Walks the slices as they were cut, not by cost, so pieces come out in region order whichever
    // lane finished first.
    for (size_t i = 0; i < slices.size(); ++i) {
        const size_t b = slices[i].batch;
        if (failed[b]) continue;
        auto& slice = *done[i];
        if (!slice) {
            results[b] = std::move(slice).error();
            failed[b] = true;
            continue;
        }
        for (auto& piece : *slice) results[b]->push_back(std::move(piece));
    }
    return results;
}

std::string assemble(const std::vector<std::pair<std::string, InputExtra>>& pieces) {
    // The map sorts the rows by number, and a missing number leaves no blank line: rows 0 and 3
    // are joined by one line break. The pointers refer into `pieces`, which outlives them.
    std::map<size_t, std::vector<const std::pair<std::string, InputExtra>*>> rows;
    for (const auto& piece : pieces) rows[piece.second.row].push_back(&piece);
    std::string text;
    bool first_row = true;
    for (auto& [index, row] : rows) {
        std::stable_sort(row.begin(), row.end(), [](const auto* a, const auto* b) {
            return a->second.col < b->second.col;
        });
        if (!first_row) text += '\n';
        first_row = false;
        for (const auto* piece : row) {
            text += piece->first;
            // The separator follows its piece even at the end of a row; any value other than Tab
            // or Space adds nothing.
            if (piece->second.separator == ocr_recognition_prep::Separator::Tab) text += '\t';
            if (piece->second.separator == ocr_recognition_prep::Separator::Space) text += ' ';
        }
    }
    return text;
}

}  // namespace tesvani::nn::ocr::ocr_recognition_ppocr
