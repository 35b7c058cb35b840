/*
 * Tests the step from recogniser output to text: greedy CTC decoding, assembly of pieces into
 * lines, and the running of batches through a model in slices. Decoding is fed handmade
 * probabilities, while the slicing tests paint colour blocks that a tiny real model reads as known
 * letters. The model is passed in as a callable, so tests can count runs, hold them until two
 * overlap, or return errors and canned outputs. Each region carries its row and column through
 * recognition, which is how the tests tell whose text came back.
 */
#include "nn/ocr/ocr_recognition_ppocr.h"

#include "nn/inference/engine/ort_inference.h"
#include "nn/model_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace tesvani::nn::ocr::ocr_recognition_ppocr {
namespace {

using inference::FloatArray;
using ocr_recognition_prep::Batch;
using ocr_recognition_prep::InputExtra;
using ocr_recognition_prep::Separator;

// The position in the list is the class number. Class 0 is the CTC blank, and its name never shows
// up in a decoded text.
const std::vector<std::string> CHARACTERS = {"blank", "a", "b", "c", " "};

// (1, T, classes) probabilities whose step t peaks at winners[t].
FloatArray steps(const std::vector<size_t>& winners, size_t classes = 5) {
    FloatArray out{{1, int64_t(winners.size()), int64_t(classes)}, {}};
    for (size_t winner : winners) {
        // The values of a step need not sum to one; these decoding tests depend on which class is
        // largest.
        for (size_t c = 0; c < classes; ++c) out.data.push_back(c == winner ? 0.9f : 0.01f);
    }
    return out;
}

TEST(NnOcrCtc, GreedyDecoding) {
    struct Case {
        const char* name;
        FloatArray probabilities;
        std::string text;
    };
    FloatArray tie = steps({1, 0});
    // The first five values belong to step 0, so this raises class 2 to the 0.9 of class 1. The
    // expected "b" shows that the later class wins.
    tie.data[2] = tie.data[1];  // classes 1 and 2 equal at step 0
    // In the first case the steps a, a, blank, a, b, b lose their direct repeats and then the
    // blank, leaving "aab". Class 6 has no entry in the five-name list: it adds no character but
    // still parts the two "a" steps, so they do not merge.
    const Case cases[] = {
        {"repeats merge unless a blank lies between", steps({1, 1, 0, 1, 2, 2}), "aab"},
        {"another class between repeats", steps({1, 2, 1}), "aba"},
        {"a tie goes to the higher class", tie, "b"},
        {"blanks only", steps({0, 0, 0}), ""},
        {"a class beyond the list adds nothing", steps({1, 6, 1}, 7), "aa"},
        {"the space class", steps({1, 4, 2}), "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texts = output(c.probabilities, CHARACTERS);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
    }
}

// The recogniser has thousands of classes; steps of 23 read the same, a tie going to the higher
// class wherever it lies, and a step holding NaN passing over it as one comparison after another does.
TEST(NnOcrCtc, GreedyDecodingOverManyClasses) {
    std::vector<std::string> letters = {"blank"};
    // Adds 22 letters after the blank, so class n is the nth letter: 9 is "i", 21 is "u" and 22 is
    // "v". The list and `CLASSES` must stay the same length.
    for (char c = 'a'; c <= 'v'; ++c) letters.emplace_back(1, c);
    constexpr size_t CLASSES = 23;
    const auto step = [&](std::vector<std::pair<size_t, float>> peaks) {
        // Builds a single step in which unnamed classes stay at 0.01, far below the finite peaks.
        FloatArray out{{1, 1, int64_t(CLASSES)}, std::vector<float>(CLASSES, 0.01f)};
        for (const auto& [c, p] : peaks) out.data[c] = p;
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        FloatArray probabilities;
        std::string text;
    };
    // Comparisons with NaN are false. A NaN at class 4 therefore never becomes the best and class
    // 7 wins, but a NaN at class 0, where the scan starts, is never beaten, so the step reads as
    // blank.
    const Case cases[] = {
        {"the highest class", step({{9, 0.9f}}), "i"},
        {"a tie inside the first ones", step({{2, 0.5f}, {9, 0.5f}}), "i"},
        {"a tie with one of the last", step({{2, 0.5f}, {21, 0.5f}}), "u"},
        {"a tie with the very last", step({{5, 0.5f}, {22, 0.5f}}), "v"},
        {"the blank", step({{0, 0.9f}}), ""},
        {"a NaN passed over", step({{4, nan}, {7, 0.9f}}), "g"},
        {"a NaN blank keeps the blank", step({{0, nan}, {7, 0.9f}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texts = output(c.probabilities, letters);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
    }
}

// (1, T, classes) probabilities whose step t gives winners[t] the probability p.
FloatArray steps_at(const std::vector<size_t>& winners, float p, size_t classes = 5) {
    FloatArray out{{1, int64_t(winners.size()), int64_t(classes)}, {}};
    for (size_t winner : winners) {
        // Shares the remainder among the other classes so that a step sums to one: p = 0.65 over
        // five classes leaves 0.0875 for each other class. Here the size of p matters, not just
        // which class wins.
        for (size_t c = 0; c < classes; ++c)
            out.data.push_back(c == winner ? p : (1.0f - p) / float(classes - 1));
    }
    return out;
}

InputExtra extra(size_t row, size_t col, std::optional<Separator> separator = std::nullopt) {
    InputExtra e;
    e.row = row;
    e.col = col;
    e.separator = separator;
    return e;
}

TEST(NnOcrCtc, Assembly) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, InputExtra>> pieces;
        std::string text;
    };
    // A piece's separator is written after its text, even when that text is empty. Rows are joined
    // by one line break however far apart their numbers are, so rows 1 and 5 give no blank lines
    // between them.
    const Case cases[] = {
        {"nothing", {}, ""},
        {"columns 2, 0, 1",
         {{"c", extra(0, 2)},
          {"a", extra(0, 0, Separator::Space)},
          {"b", extra(0, 1, Separator::Tab)}},
         "a b\tc"},
        {"rows 5 and 1", {{"five", extra(5, 0)}, {"one", extra(1, 0)}}, "one\nfive"},
        {"an empty piece still gives its space",
         {{"", extra(0, 0, Separator::Space)}, {"x", extra(0, 1)}},
         " x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assemble(c.pieces), c.text);
    }
}

// A batch of n regions whose colour column blocks the tiny recogniser reads as letters:
// region i shows i + 1 blocks, alternating black ("a") and red ("b") with white between.
Batch coloured_batch(size_t n) {
    Batch batch;
    const int64_t width = 320;
    batch.tensor.shape = {int64_t(n), 3, 48, width};
    // The value 1 in all three channels is the white background; blocks are painted over it.
    batch.tensor.data.assign(n * 3 * 48 * width, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        // Blocks start every 16 columns and are 8 wide. Twenty of them fill the 320 columns, so n
        // must not exceed 20; a further block would start at column 320 and write into the next
        // row.
        for (size_t block = 0; block <= i; ++block) {
            const int64_t x0 = int64_t(block) * 16;
            const bool red = block % 2 == 1;
            for (int64_t c = 0; c < 3; ++c) {
                // Red keeps channel 0 at one and clears the other two, while black clears all
                // three.
                const float v = red && c == 0 ? 1.0f : 0.0f;
                for (int64_t y = 0; y < 48; ++y) {
                    for (int64_t x = x0; x < x0 + 8; ++x) {
                        // The flat index follows the shape order: region, channel, row, column.
                        batch.tensor.data[size_t(((int64_t(i) * 3 + c) * 48 + y) * width + x)] = v;
                    }
                }
            }
        }
        // Gives each region its own row number, so a result can be traced back to its place in the
        // batch.
        batch.extras.push_back(extra(i, 0));
    }
    return batch;
}

// The tiny recogniser of the test models and its 12 classes.
const std::vector<std::string> TINY_CHARACTERS = {"blank", "a", "b", "c", "d", "e",
                                                  "f",     "g", "h", "i", "j", " "};
utils::Result<inference::engine::ort_inference::Session> tiny_recogniser() {
    // The runtime library has to be loaded before a session can be made.
    test::load_runtime();
    return inference::engine::ort_inference::OrtEngine::load(
        inference::engine::ort_inference::ModelSource::path(test::model_path("ppocr_rec.onnx")));
}

TEST(NnOcrCtc, LargeBatchesRunInSlicesWithTheSameText) {
    auto session = tiny_recogniser();
    ASSERT_TRUE(session.has_value()) << session.error().describe();
    const std::vector<std::string>& characters = TINY_CHARACTERS;
    size_t runs = 0;
    const Runner run = [&](const FloatArray& input) {
        ++runs;
        // Checks the slice limit on each call, including the later call that leaves the slice size
        // to its default.
        EXPECT_LE(input.shape[0], 8);
        return session->run({inference::engine::ort_inference::InputTensor::floats("x", input)},
                            {session->output_names().front()});
    };
    const Batch batch = coloured_batch(20);
    auto sliced = recognize(run, batch, characters, 8);
    ASSERT_TRUE(sliced.has_value()) << sliced.error().describe();
    // Twenty regions in slices of 8 make runs of 8, 8 and 4.
    EXPECT_EQ(runs, 3u);
    runs = 0;
    // A slice size equal to the batch size gives the unsliced reading to compare with.
    auto whole = recognize(
        [&](const FloatArray& input) {
            ++runs;
            return session->run({inference::engine::ort_inference::InputTensor::floats("x", input)},
                                {session->output_names().front()});
        },
        batch, characters, 20);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(runs, 1u);
    ASSERT_EQ(sliced->size(), 20u);
    ASSERT_EQ(whole->size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ((*sliced)[i].first, (*whole)[i].first);
        // The row must match the place in the whole batch, so the second slice has to continue at
        // region 8 and not start again at 0.
        EXPECT_EQ((*sliced)[i].second.row, i);
    }
    EXPECT_EQ((*sliced)[0].first, "a");
    // Region 3 has four blocks, black, red, black, red.
    EXPECT_EQ((*sliced)[3].first, "abab");

    // The tiny recogniser has 12 classes; a longer list fails every batch.
    std::vector<std::string> longer = characters;
    longer.push_back("k");
    auto mismatch = recognize(run, batch, longer);
    ASSERT_TRUE(mismatch.has_error());
    EXPECT_EQ(mismatch.error().message(), CLASS_MISMATCH);
}

// The slices of all batches shared out to two lanes: two runs are under way at once, and each
// batch gets what `recognize` gives it alone, a failing slice failing only its own batch.
TEST(NnOcrCtc, BatchesShareLanesWithTheSameText) {
    auto session = tiny_recogniser();
    ASSERT_TRUE(session.has_value()) << session.error().describe();
    const std::vector<std::string>& characters = TINY_CHARACTERS;
    // A region whose first value is 0.5 makes its run fail.
    const auto model = [&](const FloatArray& input) -> utils::Result<std::vector<std::optional<FloatArray>>> {
        // Painted batches hold only 0 and 1, so 0.5 cannot occur by accident. Just the very first
        // value is looked at, so the marked region must be the first of its slice.
        if (input.data.front() == 0.5f) return utils::Error("run refused");
        return session->run({inference::engine::ort_inference::InputTensor::floats("x", input)},
                            {session->output_names().front()});
    };
    std::mutex mutex;
    std::condition_variable arrived;
    size_t in_flight = 0;  // guarded by mutex
    bool overlapped = false;  // guarded by mutex
    // The first run waits (ten seconds at most) for a second one to start beside it.
    const Runner run = [&](const FloatArray& input) {
        {
            // The lock covers only the count and the wait. Holding it during the model call would
            // keep runs from overlapping.
            std::unique_lock lock(mutex);
            if (++in_flight > 1) overlapped = true;
            arrived.notify_all();
            // Waits on `overlapped`, which is never reset, and not on the count: the second run
            // might finish and lower the count before the first wakes. Later runs pass straight
            // through. If runs come strictly one after another, the time limit ends the wait and
            // the check on `overlapped` fails instead of the test hanging.
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return overlapped; });
        }
        auto outputs = model(input);
        std::lock_guard lock(mutex);
        --in_flight;
        return outputs;
    };
    std::vector<Batch> batches = {coloured_batch(5), coloured_batch(1), coloured_batch(3)};
    // Marks the first value of region 2 in the last batch, so the failure shows only if a slice
    // begins with that region.
    batches[2].tensor.data[size_t(2 * 3 * 48 * 320)] = 0.5f;
    const auto results = recognize_all(run, batches, characters, 2);
    EXPECT_TRUE(overlapped);
    ASSERT_EQ(results.size(), 3u);
    for (size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        // Uses `model` directly, as a batch run alone needs no counting and no waiting for a
        // partner.
        auto alone = recognize(model, batches[b], characters);
        ASSERT_TRUE(alone.has_value() && results[b].has_value());
        ASSERT_EQ(results[b]->size(), alone->size());
        for (size_t i = 0; i < alone->size(); ++i) {
            EXPECT_EQ((*results[b])[i].first, (*alone)[i].first);
            EXPECT_EQ((*results[b])[i].second.row, (*alone)[i].second.row);
        }
    }
    // The fifth region has five blocks, so its text ends on black again.
    EXPECT_EQ((*results[0])[4].first, "ababa");
    // The failed slice takes the whole batch with it: no partial texts are returned, and the
    // runner's message arrives unchanged.
    ASSERT_TRUE(results[2].has_error());
    EXPECT_EQ(results[2].error().message(), "run refused");
    EXPECT_TRUE(recognize_all(run, {}, characters).empty());
}

TEST(NnOcrCtc, UnsureReadingsAreLeftOut) {
    Batch batch;
    // The pixel values do not matter, because the runner below ignores its input and returns the
    // probabilities of the case.
    batch.tensor = FloatArray{{1, 3, 48, 320}, std::vector<float>(3 * 48 * 320, 0.0f)};
    batch.extras.push_back(extra(0, 0));
    struct Case {
        const char* name;
        FloatArray probabilities;
        bool kept;
    };
    // For texts of several characters the limit lies between 0.65 and 0.72. A lone character is
    // refused at 0.85 and kept at 0.95. A text without characters is dropped however sure its
    // blanks are.
    const Case cases[] = {
        {"sure characters", steps_at({1, 0, 2, 2}, 0.95f), true},
        {"characters just sure enough", steps_at({1, 0, 2}, 0.72f), true},
        {"unsure characters", steps_at({1, 0, 2}, 0.65f), false},
        {"a lone character needs more", steps_at({0, 3, 0}, 0.85f), false},
        {"a sure lone character", steps_at({0, 3, 0}, 0.95f), true},
        {"nothing read", steps_at({0, 0, 0}, 0.99f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Runner run = [&](const FloatArray&) {
            return utils::Result<std::vector<std::optional<FloatArray>>>(
                std::vector<std::optional<FloatArray>>{c.probabilities});
        };
        auto pieces = recognize(run, batch, CHARACTERS);
        ASSERT_TRUE(pieces.has_value());
        // A refused region has no entry at all, so the result can be shorter than the batch and
        // must be matched by row and column, not by index.
        EXPECT_EQ(pieces->size(), c.kept ? 1u : 0u);
    }
}

TEST(NnOcrCtc, BatchFailures) {
    const Batch batch = coloured_batch(3);
    struct Case {
        const char* name;
        Runner run;
        std::string error;
    };
    // The runner's own error is passed on as it is, while a missing float output and a wrong
    // number of dimensions get messages from `recognize`.
    const Case cases[] = {
        {"run error",
         [](const FloatArray&) -> utils::Result<std::vector<std::optional<FloatArray>>> {
             return utils::Error("run refused");
         },
         "run refused"},
        {"no float output",
         [](const FloatArray&) {
             return utils::Result<std::vector<std::optional<FloatArray>>>(
                 std::vector<std::optional<FloatArray>>{std::nullopt});
         },
         "模型输出为空"},
        {"output not three-dimensional",
         [](const FloatArray&) {
             return utils::Result<std::vector<std::optional<FloatArray>>>(
                 std::vector<std::optional<FloatArray>>{
                     FloatArray{{3, 5}, std::vector<float>(15, 0.1f)}});
         },
         "incompatible shape: the recogniser output is not three-dimensional"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = recognize(c.run, batch, CHARACTERS);
        ASSERT_TRUE(result.has_error());
        EXPECT_EQ(result.error().message(), c.error);
    }

    // Fewer samples than regions: the first regions get text, the rest none.
    const Runner two = [](const FloatArray&) {
        FloatArray probabilities = steps({1, 0, 2});
        probabilities.shape[0] = 2;
        // A separate copy is needed because a vector must not insert a range of its own elements
        // into itself.
        const auto one = probabilities.data;
        probabilities.data.insert(probabilities.data.end(), one.begin(), one.end());
        return utils::Result<std::vector<std::optional<FloatArray>>>(
            std::vector<std::optional<FloatArray>>{std::move(probabilities)});
    };
    auto partial = recognize(two, batch, CHARACTERS, 8);
    ASSERT_TRUE(partial.has_value());
    // The third region is missing from the result and does not appear with an empty text.
    ASSERT_EQ(partial->size(), 2u);
    EXPECT_EQ((*partial)[1].first, "ab");
    EXPECT_EQ((*partial)[1].second.row, 1u);
}

}  // namespace
}  // namespace tesvani::nn::ocr::ocr_recognition_ppocr
