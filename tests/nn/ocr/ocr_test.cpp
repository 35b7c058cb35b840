/*
 * Takes the OCR engine from dictionary parsing and input sizing up to finished page text. A page
 * is scaled and normalised for the detector, the regions found go to the recogniser in batches,
 * and the characters read are joined by tabs within a row and line feeds between rows. The
 * tiny-model suite draws bars whose reading is known exactly, so it can pin separators, errors and
 * the sharing of detector runs and places between threads. The real-model suite keeps one engine
 * for its tests and measures rendered pages by accuracy. Both suites load the runtime before
 * building an engine.
 */
#include "nn/ocr/ocr.h"

#include "image_ops/open.h"
#include "nn/model_fixtures.h"
#include "nn/ocr/models.h"
#include "nn/ocr/ocr_recognition_ppocr.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "support/text_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <thread>

namespace tesvani::nn::ocr {
namespace {

// Binary mode keeps carriage returns and model bytes as they are on disk. A file that cannot be
// opened yields an empty string, not an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes through read_text, so a missing model arrives as an empty vector and the failure shows up
// later, in the test that uses it.
std::vector<uint8_t> read_model(const std::string& name) {
    const std::string bytes = read_text(test::model_path(name));
    return {bytes.begin(), bytes.end()};
}

// Ten entries without a final line feed. With the blank in front and the space behind they make 12
// classes, which has to agree with the tiny recogniser, or inference answers CLASS_MISMATCH as in
// EngineErrors.
const std::string TINY_DICTIONARY = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj";

// Index 0 is the blank, so dictionary line n, counted from 0, sits at index n + 1, and the space
// follows the last line. For 6,623 lines the last one is at 6623 and the space at 6624. Any shift
// here would turn each recognised class into its neighbour's character.
TEST(NnOcrCharacters, ListsOfDictionaries) {
    const auto real =
        character_list(read_text(std::string(TESVANI_TEST_OCR_MODELS) + "/ppocr_keys_v1.txt"));
    ASSERT_EQ(real.size(), 6625u) << "blank, 6,623 lines (the last without line feed), space";
    EXPECT_EQ(real[0], "blank");
    EXPECT_EQ(real[1], "'");
    EXPECT_EQ(real[6623], "懮");
    EXPECT_EQ(real[6624], " ");

    struct Case {
        const char* name;
        std::string dictionary;
        std::vector<std::string> list;
    };
    const Case cases[] = {
        {"line feeds", "a\nb\n", {"blank", "a", "b", " "}},
        {"carriage returns before line feeds", "a\r\nb\r\nc", {"blank", "a", "b", "c", " "}},
        {"an empty line is an entry", "a\n\nb\n", {"blank", "a", "", "b", " "}},
        {"empty", "", {"blank", " "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(character_list(c.dictionary), c.list);
    }

    // A dictionary of 18,383 lines starting with the ideographic space.
    std::string generated = "\u3000\n";
    for (int i = 1; i < 18383; ++i) generated += "x" + std::to_string(i) + "\n";
    const auto list = character_list(generated);
    ASSERT_EQ(list.size(), 18385u);
    EXPECT_EQ(list[1], "\u3000");
    EXPECT_EQ(list[18383], "x18382");
    EXPECT_EQ(list.back(), " ");
}

// Compares the compiled-in dictionary with the file byte for byte, but the two models by size
// alone. Replacing a model means updating its number here.
TEST(NnOcrCharacters, BuiltInDictionaryIsTheInstalledOne) {
    EXPECT_EQ(models::dictionary(),
              read_text(std::string(TESVANI_TEST_OCR_MODELS) + "/ppocr_keys_v1.txt"));
    EXPECT_EQ(models::detector().size(), 4745517u);
    EXPECT_EQ(models::recogniser().size(), 10822323u);
}

TEST(NnOcrDetector, InputSizes) {
    struct Case {
        uint32_t width;
        uint32_t height;
        DetectorSize size;
    };
    // Both sides come out as multiples of 32, at least 32 and at most 8192. For 1000 x 500, 1000 /
    // 32 = 31.25 goes down to 31 (992) and 500 / 32 = 15.6 goes up to 16 (512); the half in 2000 /
    // 32 = 62.5 goes up to 63 (2016). The step from 1919 to 1920 columns raises the shorter side
    // from 736 to 960.
    const Case cases[] = {
        {4000, 3000, {1280, 960}},
        {3000, 4000, {960, 1280}},
        {1919, 1080, {1280, 736}},
        {1920, 1080, {1696, 960}},
        // A picture whose shorter side is within the target keeps its size, to the nearest
        // multiple of 32.
        {1000, 500, {992, 512}},
        {640, 640, {640, 640}},
        {736, 1000, {736, 992}},
        {1, 1, {32, 32}},
        {100, 1000, {96, 992}},
        {2000, 10, {2016, 32}},
        {20000, 100, {8192, 96}},
        // A 1080 x 20,000 screenshot would be 960 x 17,760; the long side is capped.
        {1080, 20000, {448, 8192}},
        {20000, 1080, {8192, 448}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(detector_input_size(c.width, c.height), c.size);
    }
}

// The tensor is planar, one image of three channels with two pixels each, so indices 0, 3 and 5
// fall in the first, second and third channel and each meets its own mean and deviation. The
// symmetric form is 2v - 1 for every channel: 0.25 becomes -0.5.
TEST(NnOcrDetector, InputNormalisation) {
    inference::FloatArray tensor{{1, 3, 1, 2}, {0.0f, 1.0f, 0.5f, 0.25f, 1.0f, 0.0f}};
    const auto symmetric = input_normalize(tensor, true);
    EXPECT_EQ(symmetric.data, (std::vector<float>{-1.0f, 1.0f, 0.0f, -0.5f, 1.0f, -1.0f}));
    const auto imagenet = input_normalize(tensor, false);
    EXPECT_FLOAT_EQ(imagenet.data[0], (0.0f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ(imagenet.data[3], (0.25f - 0.456f) / 0.224f);
    EXPECT_FLOAT_EQ(imagenet.data[5], (0.0f - 0.406f) / 0.225f);
}

// White page with black bars: two on the top line far apart, one long one below, and with
// `narrow` a short one beside it.
image_ops::Image bars(bool narrow) {
    image_ops::Image image{1400, 260, image_ops::PixelLayout::Rgb8, {}};
    image.data.assign(size_t(1400) * 260 * 3, 255);
    // Paints a black rectangle; x1 and y1 are exclusive. The row stride 1400 is written out and
    // must stay equal to the image width above, and both the offset and the count are multiplied
    // by 3 because a pixel has three samples.
    const auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y) {
            std::fill_n(image.data.begin() + std::ptrdiff_t((size_t(y) * 1400 + x0) * 3),
                        (x1 - x0) * 3, 0);
        }
    };
    // The 260 empty columns between the two top bars are what the tests expect to read as a tab,
    // and the step down to y = 150 as a line feed. Each long bar reads as one "a", giving
    // "a\ta\na".
    fill(40, 40, 540, 64);
    fill(800, 40, 1300, 64);
    fill(40, 150, 700, 174);
    if (narrow) fill(900, 150, 960, 174);
    return image;
}

class NnOcrTinyModels : public testing::Test {
protected:
    static void SetUpTestSuite() { test::load_runtime(); }

    // Reads both model files afresh and builds a new engine on each call, so tests share no engine
    // state. Only the recogniser and the dictionary vary; the detector is the same tiny one
    // throughout.
    static OCR engine(const std::string& recogniser,
                      const std::string& dictionary = TINY_DICTIONARY) {
        const auto det = read_model("ppocr_det.onnx");
        const auto rec = read_model(recogniser);
        return OCR::create(det, rec, dictionary);
    }
};

TEST(NnOcrDetector, ShareOfTheProcessors) {
    struct Case {
        size_t cpus;
        DetectorShare share;
    };
    // The product of the two members covers the processors in each row: 8 gives 2 x 4, 64 gives 16
    // x 4, and 15 is rounded up to 4 x 4. A count of 0, which is how the standard library reports
    // an unknown number, is treated like 1.
    const Case cases[] = {
        {0, {1, 2}}, {1, {1, 2}}, {2, {2, 2}}, {4, {2, 2}}, {8, {2, 4}},
        {15, {4, 4}}, {16, {4, 4}}, {32, {8, 4}}, {64, {16, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpus);
        EXPECT_EQ(detector_share(c.cpus), c.share);
    }
}

// Every caller's detector run held its working memory at once: with one scanner per processor,
// gigabytes on a large machine.
TEST_F(NnOcrTinyModels, DetectorRunsTakeTurnsAcrossCallers) {
    const OCR ocr = OCR::create(read_model("ppocr_det.onnx"), read_model("ppocr_rec.onnx"),
                                TINY_DICTIONARY, DetectorShare{2, 2});
    EXPECT_EQ(ocr.detector_runs(), 2u);
    const image_ops::Image page = bars(false);
    constexpr size_t CALLERS = 8;
    // The latch lets the eight threads go together, so that more callers than the two permitted
    // runs compete for the detector.
    std::latch start(CALLERS);
    // Sized before the threads start: each caller writes only its own three slots, t * 3 to t * 3
    // + 2, so no lock is needed and the vector never reallocates under them.
    std::vector<std::string> texts(CALLERS * 3);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < CALLERS; ++t) {
        // t is captured by value because the loop changes it while the threads are running; the
        // rest outlives them through the joins below.
        callers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t i = 0; i < 3; ++i) {
                auto text = ocr.inference(page);
                // An error is stored as its description, so a failed call shows up in the
                // comparison on the main thread together with its reason.
                texts[t * 3 + i] = text ? *text : text.error().describe();
            }
        });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& text : texts) EXPECT_EQ(text, "a\ta\na");
    EXPECT_GE(ocr.detector_runs_peak(), 1u);
    // Eight callers against a limit of two: a higher peak would mean that a run started without
    // waiting for its turn.
    EXPECT_LE(ocr.detector_runs_peak(), 2u);
}

// A scanner waiting for the detector held its decoded photo: the photo and its place go once the
// detector's input is made, and the photo is decoded again only when there is text to cut out.
TEST_F(NnOcrTinyModels, APhotoThatCanBeDecodedAgainIsLetGoWhileTheDetectorRuns) {
    const OCR ocr = OCR::create(read_model("ppocr_det.onnx"), read_model("ppocr_rec.onnx"),
                                TINY_DICTIONARY, DetectorShare{1, 2});
    // The block below depends on exactly two places, one held by the test and one by the call, so
    // another number ends the test here.
    ASSERT_EQ(ocr.places(), 2u);
    {
        // Every place taken, one of them the caller's: the photo is read again only once the
        // caller's place is back.
        std::optional<OCR::Place> other(ocr.take_place());
        std::atomic<int> reopened = 0;
        std::atomic<bool> returned = false;
        std::optional<tesvani::utils::Result<std::string>> text;
        std::thread caller([&] {
            // The call owns the photo and the place it is given. To decode the photo again it
            // needs a place once more, and with the other one taken that can only be the place it
            // gave up itself.
            text = ocr.inference(bars(false), ocr.take_place(), [&]() -> tesvani::utils::Result<image_ops::Image> {
                ++reopened;
                return bars(false);
            });
            returned = true;
        });
        // Waits up to 6000 x 10 ms, one minute, so that a blocked call becomes a failed
        // expectation instead of a test that hangs.
        for (int i = 0; i < 6000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Has to be an EXPECT: an ASSERT would leave the function with the thread still joinable,
        // and destroying such a thread ends the program.
        EXPECT_TRUE(returned) << "the call waited for a place while holding its own";
        // Frees the second place before the join, so a call still waiting for one can finish and
        // the join returns.
        other.reset();
        caller.join();
        ASSERT_TRUE(text && text->has_value()) << (text ? text->error().describe() : "no text");
        EXPECT_EQ(**text, "a\ta\na");
        EXPECT_EQ(reopened, 1);
    }
    struct Case {
        const char* name;
        image_ops::Image photo;
        OCR::Reopen again;
        std::string text;  // or the error's message
        int reopened;
    };
    int calls = 0;
    // Wraps a fixed result in a Reopen that counts its calls. The counter is captured by reference
    // and set to 0 before each case; the result is copied, so the callback can outlive the
    // argument.
    const auto counted = [&calls](tesvani::utils::Result<image_ops::Image> result) {
        return OCR::Reopen([&calls, result] {
            ++calls;
            return result;
        });
    };
    // In the first case the callback holds an error, so calling it needlessly would change both
    // the text and the count. In the second the sizes must agree, as the regions were found on a
    // 1400 x 260 photo and cannot be cut from one of 300 x 200.
    Case cases[] = {
        {"a page without text is not read again", tesvani::test::blank_page(300, 200).image,
         counted(tesvani::utils::Error("read again")), "", 0},
        {"a photo read again in another size", bars(false),
         counted(tesvani::test::blank_page(300, 200).image),
         "the photo read again is 300 x 200, the detector read 1400 x 260", 1},
        {"a photo that cannot be read again", bars(false), counted(tesvani::utils::Error("gone")), "gone", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        auto text = ocr.inference(std::move(c.photo), ocr.take_place(), c.again);
        EXPECT_EQ(text ? *text : text.error().message(), c.text);
        EXPECT_EQ(calls, c.reopened);
        // Checked after the failing cases too: an error must not leave a caller in the queue for
        // places.
        EXPECT_EQ(ocr.places_waiting(), 0u);
    }
}

TEST_F(NnOcrTinyModels, ReadsRowsWithTheirSeparators) {
    const OCR ocr = engine("ppocr_rec.onnx");
    ASSERT_TRUE(ocr.has_detector() && ocr.has_recogniser());
    // The blank, ten dictionary entries and the space.
    EXPECT_EQ(ocr.character_list().size(), 12u);
    auto text = ocr.inference(bars(false));
    ASSERT_TRUE(text.has_value()) << text.error().describe();
    EXPECT_EQ(*text, "a\ta\na");

    // A page without text is a success with an empty string, and detect likewise gives an empty
    // list of batches, so callers can tell it from a failure.
    auto blank = ocr.inference(tesvani::test::blank_page(300, 200).image);
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(*blank, "");
    auto batches = ocr.detect(tesvani::test::blank_page(300, 200).image);
    ASSERT_TRUE(batches.has_value());
    EXPECT_TRUE(batches->empty());
}

TEST_F(NnOcrTinyModels, ReadsEveryPixelLayout) {
    const OCR ocr = engine("ppocr_rec.onnx");
    const image_ops::Image rgb = bars(false);
    // Grey from the red samples, and RGBA with 16-bit samples.
    image_ops::Image grey{rgb.width, rgb.height, image_ops::PixelLayout::L8, {}};
    image_ops::Image deep{rgb.width, rgb.height, image_ops::PixelLayout::Rgba16, {}};
    for (size_t i = 0; i < rgb.data.size(); i += 3) {
        grey.data.push_back(rgb.data[i]);
        for (size_t c = 0; c < 4; ++c) {
            // Multiplying by 257 spreads 8 bits over the full 16-bit range: 255 becomes 65535 and
            // 0 stays 0. The fourth sample is opaque alpha and is chosen before rgb.data is
            // indexed, as i + 3 would already belong to the next pixel.
            const uint16_t v = c == 3 ? 65535 : uint16_t(rgb.data[i + c] * 257);
            // Low byte first, the sample order this layout is given in here.
            deep.data.push_back(uint8_t(v & 0xFF));
            deep.data.push_back(uint8_t(v >> 8));
        }
    }
    for (const auto* image : {&grey, &deep}) {
        auto text = ocr.inference(*image);
        ASSERT_TRUE(text.has_value()) << text.error().describe();
        EXPECT_EQ(*text, "a\ta\na") << "layout " << int(image->layout);
    }
}

TEST_F(NnOcrTinyModels, FailedBatchesAreLeftOutUnlessAllFail) {
    // This recogniser takes only 320 columns: the short bar's batch (320 wide) is read, the
    // long bars' batches fail. The zero columns right of the short bar read as a second mark.
    const OCR ocr = engine("ppocr_rec_320.onnx");
    auto partial = ocr.inference(bars(true));
    ASSERT_TRUE(partial.has_value()) << partial.error().describe();
    EXPECT_EQ(*partial, "aa");
    // The same page with a recogniser that takes every width shows what was dropped above: the
    // three long bars and the separators around them, leaving just the "aa" of the short bar.
    EXPECT_EQ(*engine("ppocr_rec.onnx").inference(bars(true)), "a\ta\na\taa");

    auto none = ocr.inference(bars(false));
    ASSERT_TRUE(none.has_error()) << "every batch failed";
    EXPECT_FALSE(none.error().message().empty());
}

// Creating an engine does not fail on bad input; problems surface at the first call. A dictionary
// of the wrong length still leaves a recogniser in place and is reported by inference, while
// unreadable model bytes leave has_recogniser false.
TEST_F(NnOcrTinyModels, EngineErrors) {
    const OCR mismatched = engine(
        "ppocr_rec.onnx", read_text(std::string(TESVANI_TEST_OCR_MODELS) + "/ppocr_keys_v1.txt"));
    ASSERT_TRUE(mismatched.has_recogniser());
    auto mismatch = mismatched.inference(bars(false));
    ASSERT_TRUE(mismatch.has_error());
    EXPECT_EQ(mismatch.error().message(), ocr_recognition_ppocr::CLASS_MISMATCH);

    const std::vector<uint8_t> junk = {1, 2, 3, 4};
    const OCR without_rec = OCR::create(read_model("ppocr_det.onnx"), junk, TINY_DICTIONARY);
    EXPECT_TRUE(without_rec.has_detector());
    EXPECT_FALSE(without_rec.has_recogniser());
    struct Case {
        const char* name;
        utils::Result<std::string> result;
        const char* error;
    };
    const image_ops::Image empty{0, 50, image_ops::PixelLayout::Rgb8, {}};
    const OCR tiny = engine("ppocr_rec.onnx");
    // The image size is checked before the models: an empty image gives EMPTY_IMAGE even from the
    // engine without a recogniser.
    const Case cases[] = {
        {"recogniser missing", without_rec.inference(bars(false)), NOT_INITIALISED},
        {"image without width", tiny.inference(empty), EMPTY_IMAGE},
        {"missing model before the image size", without_rec.inference(empty), EMPTY_IMAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.result.has_error());
        EXPECT_EQ(c.result.error().message(), c.error);
    }
    // detect needs the complete engine as well: it refuses with NOT_INITIALISED although the
    // detector itself was loaded.
    auto detect_without = without_rec.detect(bars(false));
    ASSERT_TRUE(detect_without.has_error());
    EXPECT_EQ(detect_without.error().message(), NOT_INITIALISED);
}

// The compiled-in models on rendered pages.
class NnOcrRealModels : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::load_runtime();
        // One engine serves the whole suite. The runtime has to be loaded first, and
        // TearDownTestSuite deletes the engine after the last test.
        engine_ = new OCR(OCR::create());
    }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }

    // An ASSERT leaves only this helper, so a loop over pages goes on with the next page after a
    // failure. The line count is exact while the characters may differ slightly, up to an accuracy
    // of 0.98.
    static void expect_read(const tesvani::test::TextPage& page, const image_ops::Image& image) {
        SCOPED_TRACE(page.name);
        auto text = engine_->inference(image);
        ASSERT_TRUE(text.has_value()) << text.error().describe();
        EXPECT_EQ(tesvani::test::line_count(*text), page.lines) << *text;
        EXPECT_GE(tesvani::test::char_accuracy(page.text, *text), 0.98) << *text;
    }

    static OCR* engine_;
};

OCR* NnOcrRealModels::engine_ = nullptr;

TEST_F(NnOcrRealModels, ReadsRenderedPages) {
    ASSERT_TRUE(engine_->has_detector() && engine_->has_recogniser());
    for (const auto& page : tesvani::test::standard_pages()) expect_read(page, page.image);
}

TEST_F(NnOcrRealModels, TableCellsAreSeparatedByTabs) {
    for (const auto& page : tesvani::test::standard_pages()) {
        if (page.name != "table") continue;
        auto text = engine_->inference(page.image);
        ASSERT_TRUE(text.has_value());
        // Counts the separators themselves, because a single lost or extra tab could still pass an
        // accuracy threshold.
        EXPECT_EQ(std::count(text->begin(), text->end(), '\t'), 4) << *text;
    }
}

TEST_F(NnOcrRealModels, SidewaysPhotoReadsUprightThroughItsOrientation) {
    tesvani::test::init_images();
    const tesvani::test::TextPage page = tesvani::test::standard_pages()[1];
    tesvani::test::TempDir dir;
    // The page is turned counter-clockwise and stored with orientation 6, which tells a reader to
    // turn it clockwise for display. The two cancel out only if image_open applies the tag.
    const auto path = tesvani::test::write_bytes(
        dir, "sideways.jpg",
        tesvani::test::encode(tesvani::test::rotate_counter_clockwise(page.image), ".jpg", 6));
    auto opened = image_ops::image_open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    // A page still lying on its side would have its height here, so this separates an ignored
    // orientation from a reading error.
    ASSERT_EQ(opened->width, page.image.width);
    expect_read(page, *opened);
}

// The sign as a hand-held photo: every degree from -10 to +10, each with one of the four
// ways of taking it in turn, and the level sign in all four. bench/ocr_bench sweeps every degree
// in every way; this subset keeps the test short under the sanitizers.
TEST_F(NnOcrRealModels, ReadsTheSignTurnedUpToTenDegrees) {
    using tesvani::test::SignStyle;
    const SignStyle ways[] = {{0, true, false, false},
                              {0, false, false, false},
                              {0, true, true, true},
                              {0, false, true, true}};
    std::vector<SignStyle> cases;
    for (const auto& way : ways) cases.push_back(way);
    for (int angle = -10; angle <= 10; ++angle) {
        if (angle == 0) continue;
        // Adding 10 keeps the index from going negative: -10 takes way 0, -9 way 1, 1 way 3 (11 %
        // 4) and 10 way 0 again. Angle 0 is skipped because the level sign is already listed in
        // all four ways, which makes 4 + 20 = 24 cases.
        SignStyle style = ways[size_t(angle + 10) % 4];
        style.angle = angle;
        cases.push_back(style);
    }
    for (const auto& style : cases) {
        const auto page = tesvani::test::sign_page(style);
        SCOPED_TRACE(page.name);
        auto text = engine_->inference(page.image);
        ASSERT_TRUE(text.has_value()) << text.error().describe();
        EXPECT_GE(tesvani::test::char_accuracy(page.text, *text), 0.95) << *text;
        EXPECT_EQ(tesvani::test::line_count(*text), page.lines) << *text;
    }
}

// Photos without writing: nothing the recogniser makes of their texture may be stored.
TEST_F(NnOcrRealModels, PhotosWithoutTextHaveNoText) {
    tesvani::test::init_images();
    std::vector<std::pair<std::string, image_ops::Image>> photos;
    for (const char* name : {"astronaut.png", "camera.png", "coins.png", "chelsea.png", "coffee.png"}) {
        auto image = image_ops::image_open(std::string(TESVANI_TEST_PHOTOS) + "/" + name);
        ASSERT_TRUE(image.has_value()) << name << ": " << image.error().describe();
        photos.emplace_back(name, std::move(*image));
    }
    // Generated pictures join the photos, so flat areas, smooth changes and hard edges are covered
    // besides natural texture.
    photos.emplace_back("blank page", tesvani::test::blank_page(800, 600).image);
    photos.emplace_back("gradient", tesvani::test::gradient(640, 480, image_ops::PixelLayout::Rgb8));
    photos.emplace_back("quadrants", tesvani::test::quadrants(320, 240));
    for (const auto& [name, image] : photos) {
        SCOPED_TRACE(name);
        auto text = engine_->inference(image);
        ASSERT_TRUE(text.has_value()) << text.error().describe();
        // The call must succeed and return nothing; an error would not count as "no text".
        EXPECT_EQ(*text, "");
    }
}

}  // namespace
}  // namespace tesvani::nn::ocr
