/*
 * Analyses single photos through runner() and reads back what reached the database, the face crops
 * and the thumbnail cache. A test puts a photo on disk and a row with its hash in the library,
 * loads or builds the models, calls analyse() and then queries the columns. The hash given to the
 * row, not one computed from the file, ties results to rows, so short labels such as H1 serve.
 * Models::load() takes what is installed at that moment, so install() has to come before it. The
 * last tests check colour picking, face records and number formatting without running an analysis.
 */
#include "image_task/pool/parallel/data_processing.h"

#include "database/connection.h"
#include "image_meta/color.h"
#include "image_ops/hash.h"
#include "image_ops/open.h"
#include "image_task/pool/analysed.h"
#include "image_task/pool/analysis_fixture.h"
#include "image_task/pool/colors.h"
#include "nn/builtin_models.h"
#include "nn/ocr/models.h"
#include "utils/hash.h"
#include "utils/thumb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tesvani::image_task::pool::parallel::data_processing {
namespace {

namespace fs = std::filesystem;
using test::Block;
using test::picture;
using test::SURE_FACE;

// The blur model used in these tests reads the first colour as sharp and the second as blurred, so
// a picture's colour picks the verdict.
constexpr std::array<std::uint8_t, 3> BLUE{0, 0, 255};
constexpr std::array<std::uint8_t, 3> YELLOW{200, 200, 100};

// An engine that throws from inside the model call, or answers every call with an error.
class BrokenEngine : public nn::inference::engine::InferenceEngineTrait {
public:
    explicit BrokenEngine(bool throws) : throws_(throws) {}
    utils::Result<std::vector<float>> extract_features(const nn::RgbImage&) const override { return fail<std::vector<float>>(); }
    utils::Result<std::vector<nn::inference::FloatArray>> inference(const nn::RgbImage&) const override {
        return fail<std::vector<nn::inference::FloatArray>>();
    }
    utils::Result<std::vector<std::vector<float>>> batch_extract_features(const std::vector<nn::RgbImage>&) const override {
        return fail<std::vector<std::vector<float>>>();
    }
    utils::Result<std::vector<nn::inference::FloatArray>> batch_inference(const std::vector<nn::RgbImage>&) const override {
        return fail<std::vector<nn::inference::FloatArray>>();
    }

private:
    // The overrides all end here, whatever their result type, so one flag decides for the whole
    // engine whether a call throws or returns an error.
    template <typename T>
    utils::Result<T> fail() const {
        if (throws_) throw std::runtime_error("engine blew up");
        return utils::Error("engine refused");
    }
    bool throws_;
};

class DataProcessing : public test::AnalysisLibrary {
protected:
    Context context() {
        // The connection is handed out on request through the fixture, and the deadline is the
        // largest time point, so these analyses do not time out unless a test sets another.
        return {[this]() -> utils::Result<database::Connection> { return conn(); }, std::chrono::steady_clock::time_point::max()};
    }
    utils::Result<Outcome> analyse(const std::string& hash, const std::string& path, const Models& models) {
        // The runner's task takes the path first and the hash second, the reverse of this helper.
        // Both are strings, so a swap would still compile.
        return runner({path, hash}, models, context());
    }
    fs::path thumb_of(const std::string& path) {
        // The entry depends on the photo's content: the file must exist, since the hash is used
        // unchecked, and rewriting the photo changes the path returned.
        return utils::thumb::cache_entry(cache("thumb"), *utils::hash::quick_file_hash(path), 144);
    }
    double real(const std::string& sql, const database::Params& params = {}) {
        auto value = conn().query_value(sql, params);
        // NAN stands for a failed query or a value that is not there. It fails equality and range
        // checks alike, so a lost value cannot pass for a number.
        if (!value || !*value) return NAN;
        return (*value)->real().value_or(NAN);
    }
    nlohmann::json json(const std::string& sql, const database::Params& params = {}) {
        // Text that is not JSON throws here, so a column that was not filled ends the test instead
        // of giving an empty value.
        return nlohmann::json::parse(text(sql, params));
    }
};

TEST_F(DataProcessing, StoresEveryModelsResultForEachRowOfTheHashOnce) {
    install_all();
    const Models models = Models::load();
    ASSERT_TRUE(models.face && models.feature && models.ocr && models.blur && models.clip);
    // Both blocks are expected to be found as faces, hence the count of 2 in the column and in the
    // faces table.
    const auto path = photo("faces.png", picture(640, 400, BLUE, {{96, 72, 32, 32, SURE_FACE}, {320, 200, 32, 32, {255, 0, 0}}}));
    row("H1", path);
    row("H1", "/elsewhere/copy.png", true);  // a soft-deleted copy of the same content
    // Another hash: this row must stay untouched, and its file need not exist because it is not
    // analysed.
    row("H2", photos_ / "other.png");

    // Checked before the analysis, so that the thumbnail found at the end must come from it.
    EXPECT_FALSE(fs::exists(thumb_of(path)));
    auto done = analyse("H1", path, models);
    ASSERT_TRUE(done.has_value()) << done.error().describe();
    EXPECT_EQ(*done, Outcome::Done);

    const auto decoded = image_ops::image_open(path);
    // Results are stored by hash, so the same checks run on the analysed path and on the deleted
    // copy, whose file was not there to read.
    for (const std::string& where : {"path = '" + path + "'", std::string("deleted_at IS NOT NULL")}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(json("SELECT features FROM images WHERE " + where).size(), 384u);
        EXPECT_EQ(count("SELECT faces FROM images WHERE " + where), 2);
        EXPECT_GT(real("SELECT quality FROM images WHERE " + where), 0.5);  // blue reads sharp
        // Computed from the decoded pixels, so it is independent of the `H1` label used as the
        // file hash.
        EXPECT_EQ(text("SELECT rgba_hash FROM images WHERE " + where), image_ops::image_hash(*decoded));
        EXPECT_EQ(json("SELECT colors FROM images WHERE " + where)[0], image_meta::color::hex_color("#0000FF").first);
        EXPECT_NE(text("SELECT ocr FROM images WHERE " + where), "<none>");
        EXPECT_EQ(count("SELECT color_features IS NULL FROM images WHERE " + where), 1);
    }
    EXPECT_EQ(count("SELECT colors IS NULL FROM images WHERE file_hash = 'H2'"), 1);
    // The embedding is kept once for the hash, not once for each of its two rows; a second one
    // would make the count of 1 below fail.
    EXPECT_EQ(json("SELECT vector FROM embeddings WHERE file_hash = 'H1'").size(), 768u);

    const auto faces = conn().query("SELECT path, b_box, features, rgba_hash FROM faces WHERE file_hash = 'H1' ORDER BY id");
    ASSERT_TRUE(faces);
    ASSERT_EQ(faces->size(), 2u);
    for (const auto& face : *faces) {
        EXPECT_TRUE(fs::exists(*face.at(0).text()));
        EXPECT_EQ(fs::path(*face.at(0).text()).parent_path(), cache("face"));
        const auto box = nlohmann::json::parse(*face.at(1).text());
        // Box coordinates are stored as whole numbers, so rounding one again must not change it.
        EXPECT_EQ(box["x1"].get<double>(), std::round(box["x1"].get<double>()));
        EXPECT_EQ(nlohmann::json::parse(*face.at(2).text()).size(), 512u);
        // This is the hash of the whole photo, not of the face crop, so both faces carry the same
        // value.
        EXPECT_EQ(*face.at(3).text(), image_ops::image_hash(*decoded));
    }
    EXPECT_TRUE(fs::exists(thumb_of(path)));

    // A second analysis overwrites the columns and adds no rows.
    ASSERT_TRUE(analyse("H1", path, models).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 1);
}

TEST_F(DataProcessing, QualityIsSignedByTheVerdict) {
    install("blur_detector.onnx", "blur_detector.onnx");
    const Models models = Models::load();
    struct Case {
        const char* name;
        std::array<std::uint8_t, 3> colour;
        bool blurred;
    };
    for (const Case& c : {Case{"blue reads sharp", BLUE, false}, Case{"yellow reads blurred", YELLOW, true}}) {
        SCOPED_TRACE(c.name);
        // The case name serves as file hash and file name at once, which keeps the two rows and
        // photos apart.
        const std::string hash = c.name;
        const auto path = photo(hash + ".png", picture(96, 64, c.colour));
        row(hash, path);
        ASSERT_TRUE(analyse(hash, path, models).has_value());
        const double quality = real("SELECT quality FROM images WHERE file_hash = ?", {hash});
        // The size of the number and its sign say different things: a blurred photo may store -0.8
        // and a sharp one 0.8, but values between -0.5 and 0.5 must not occur. Readers that want
        // the strength have to take the absolute value.
        EXPECT_GE(std::fabs(quality), 0.5);
        EXPECT_LE(std::fabs(quality), 1.0);
        EXPECT_EQ(quality < 0, c.blurred);
    }
}

TEST_F(DataProcessing, WithoutWeightsTheRestIsStoredAndAModelThatAppearsIsQueuedAgain) {
    // As a build without face weights: the face detector the program carries is hidden.
    nn::builtin_models::hide_compiled_in({nn::builtin_models::BuiltinModel::LightFaceDetector});
    // Hiding a model affects the whole program, so the destructor undoes it on each way out,
    // including the early return of a failed ASSERT.
    struct Shown {
        ~Shown() { nn::builtin_models::reset(); }
    } shown;
    const Models bare = Models::load();
    EXPECT_FALSE(bare.face || bare.feature || bare.blur || bare.clip);
    EXPECT_TRUE(bare.ocr.has_value());
    const auto path = photo("plain.png", picture(300, 200, BLUE, {{0, 0, 150, 200, {255, 0, 0}}}));
    row("H1", path);
    // Not analysed in this test. It makes the count of empty results below 2, and keeps the count
    // of analysed rows at 1.
    row("H2", photos_ / "waiting.png");
    const std::string analysed = "SELECT COUNT(*) FROM images WHERE ";

    ASSERT_TRUE(analyse("H1", path, bare).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE features IS NULL AND faces IS NULL AND quality IS NULL"), 2);
    // The red block covers 150 of the 300 columns, so each colour holds half the picture and both
    // are kept.
    EXPECT_EQ(json("SELECT colors FROM images WHERE file_hash = 'H1'").size(), 2u);
    EXPECT_NE(text("SELECT ocr FROM images WHERE file_hash = 'H1'"), "<none>");
    EXPECT_NE(text("SELECT rgba_hash FROM images WHERE file_hash = 'H1'"), "<none>");
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 0);
    EXPECT_TRUE(fs::exists(thumb_of(path)));
    // What counts as analysed depends on the models present now: `H1` qualifies although its
    // features, faces and quality are NULL, because no model is there to fill them.
    EXPECT_EQ(count(analysed + analysed::condition_now()), 1);

    // The feature model's file appears: the analysed row lacks its result and counts as not
    // analysed until a new analysis stores it.
    install("image_feature.onnx", "image_feature.onnx");
    EXPECT_TRUE(Presence::detect().feature);
    EXPECT_EQ(count(analysed + analysed::condition_now()), 0);
    ASSERT_TRUE(analyse("H1", path, Models::load()).has_value());
    EXPECT_EQ(count(analysed + analysed::condition_now()), 1);
    EXPECT_EQ(json("SELECT features FROM images WHERE file_hash = 'H1'").size(), 384u);
    // The blur model is still absent, so quality stays NULL, and that does not keep the row from
    // counting as analysed.
    EXPECT_EQ(count("SELECT quality IS NULL FROM images WHERE file_hash = 'H1'"), 1);
}

// A model that fails or throws fails only its own column: what an earlier analysis stored
// there stays, and the other steps' results are stored.
TEST_F(DataProcessing, AFailingModelFailsOnlyItsOwnColumn) {
    const auto path = photo("p.png", picture(64, 64, BLUE));
    row("H1", path);
    struct Case {
        const char* name;
        bool feature;
        bool throws;
    };
    const Case cases[] = {
        {"feature throws", true, true},
        {"feature fails", true, false},
        {"blur throws", false, true},
        {"blur fails", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Known values go in before each case, so that a column overwritten by the failing step
        // shows. Colours are cleared instead, so that finding them proves the later work was done.
        ASSERT_TRUE(conn().execute("UPDATE images SET features = '[7]', quality = 0.25, ocr = 'kept', colors = NULL"));
        Models models;
        if (c.feature) {
            models.feature.emplace(std::make_unique<BrokenEngine>(c.throws));
        } else {
            models.blur.emplace(std::make_unique<BrokenEngine>(c.throws));
        }
        // A failing model is not a failed analysis: the outcome is still a value, and a thrown
        // exception must not get out of runner().
        auto done = analyse("H1", path, models);
        ASSERT_TRUE(done.has_value()) << done.error().describe();
        EXPECT_EQ(text("SELECT features FROM images"), "[7]");
        // 0.25 has an exact binary form, so comparing with == is sound here.
        EXPECT_EQ(real("SELECT quality FROM images"), 0.25);
        EXPECT_EQ(text("SELECT ocr FROM images"), "kept");
        EXPECT_EQ(json("SELECT colors FROM images")[0], image_meta::color::hex_color("#0000FF").first);
        EXPECT_TRUE(fs::exists(thumb_of(path)));
    }
}

// The face detector without the verifier and the embedder: every photo is analysed, its faces
// are found, and the results other steps stored stay.
TEST_F(DataProcessing, TheFaceDetectorAloneStopsNoAnalysis) {
    install("yolov8n_face.onnx", "yolov8n_face.onnx");
    Models models;
    // Built by hand with the detector alone, so the other steps have no model and must leave their
    // columns as they are.
    models.face = load_face();
    ASSERT_TRUE(models.face);
    const auto faces = photo("faces.png", picture(640, 400, BLUE, {{96, 72, 32, 32, SURE_FACE}}));
    const auto plain = photo("plain.png", picture(320, 200, BLUE));
    row("H1", faces);
    row("H2", plain);
    // No WHERE: both rows get the values that the last check expects to find again.
    ASSERT_TRUE(conn().execute("UPDATE images SET features = '[7]', quality = 0.25, ocr = 'kept'"));
    for (const auto& [hash, path] : {std::pair{"H1", faces}, std::pair{"H2", plain}}) {
        auto done = analyse(hash, path, models);
        ASSERT_TRUE(done.has_value()) << hash << ": " << done.error().describe();
    }
    EXPECT_EQ(count("SELECT faces FROM images WHERE file_hash = 'H1'"), 1);
    EXPECT_EQ(count("SELECT faces FROM images WHERE file_hash = 'H2'"), 0);
    // The face is stored although there is no embedder to describe it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE file_hash = 'H1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE features = '[7]' AND quality = 0.25 AND ocr = 'kept'"), 2);
}

// The scanners waiting for the text detector held a decoded photo each: a scanner waits for its
// place before it decodes, so what it stores is the photo as it is once it has its place.
TEST_F(DataProcessing, AScannerWaitingForTheTextDetectorHoldsNoPicture) {
    Models models;
    models.ocr = nn::ocr::OCR::create(nn::ocr::models::detector(), nn::ocr::models::recogniser(),
                                      nn::ocr::models::dictionary(), nn::ocr::DetectorShare{1, 2});
    ASSERT_TRUE(models.ocr->has_detector() && models.ocr->has_recogniser());
    ASSERT_EQ(models.ocr->places(), 2u);
    const auto path = photo("p.png", picture(64, 64, BLUE));
    row("H1", path);
    std::vector<nn::ocr::OCR::Place> taken;
    // Takes all the places, so that the scanner started below cannot get one and has to wait.
    for (std::size_t i = 0; i < models.ocr->places(); ++i) taken.push_back(models.ocr->take_place());
    std::optional<utils::Result<Outcome>> done;
    // No ASSERT may stand between this line and join(): its early return would destroy a running
    // std::thread, which ends the program. `done` is written by the thread and read only after the
    // join.
    std::thread scanner([&] { done = analyse("H1", path, models); });
    while (models.ocr->places_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above ends once the scanner is waiting, so the photo changes exactly while it
    // waits. Had it decoded the blue picture first, the hash of that picture would be stored and
    // the comparison below would fail.
    photo("p.png", picture(64, 64, YELLOW));
    // Destroying the places gives them back and lets the scanner go on.
    taken.clear();
    scanner.join();
    ASSERT_TRUE(done && done->has_value()) << (done ? done->error().describe() : "no outcome");
    auto now = image_ops::image_open(path);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(text("SELECT rgba_hash FROM images"), image_ops::image_hash(*now));
    EXPECT_EQ(text("SELECT ocr FROM images"), "");
    EXPECT_EQ(models.ocr->places_waiting(), 0u);
}

TEST_F(DataProcessing, FilesThatCannotBeReadAndATimeoutStoreNothing) {
    // A default-made Models holds none, so whatever is refused here comes from the file or the
    // deadline.
    const Models bare;
    const auto gone = (photos_ / "gone.png").string();
    const auto junk = test::write_bytes(photos_, "junk.jpg", {1, 2, 3, 4}).string();
    const auto path = photo("late.png", picture(64, 64, BLUE));
    for (const auto& [hash, p] : std::vector<std::pair<std::string, std::string>>{{"G", gone}, {"J", junk}, {"L", path}}) {
        row(hash, p);
    }
    auto missing = analyse("G", gone, bare);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "文件不存在: " + gone);
    auto broken = analyse("J", junk, bare);
    ASSERT_FALSE(broken.has_value());
    // Just the start is compared, because the rest is the decoder's own message.
    EXPECT_TRUE(broken.error().message().starts_with("打开图片失败 " + junk + ": "));

    Context late = context();
    // Already one second past when the analysis starts. The photo itself is readable, so the
    // timeout alone explains why nothing is stored for it.
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto timed_out = runner({path, "L"}, bare, late);
    // Running out of time is an outcome, not an error; callers have to look at the value to tell
    // it from Done.
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_EQ(*timed_out, Outcome::TimedOut);
    // All three rows must be untouched: the missing file, the unreadable one and the late one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE colors IS NULL AND rgba_hash IS NULL"), 3);
    EXPECT_FALSE(fs::exists(thumb_of(path)));
}

TEST(DataProcessingColors, ColoursCoverMostPixelsMostFirst) {
    test::init_images();
    // Expected colours go through the same hex_color() mapping as the results, so the tests do not
    // depend on the form of its names.
    const auto red = image_meta::color::hex_color("#FF0000").first;
    const auto blue = image_meta::color::hex_color("#0000FF").first;
    struct Case {
        const char* name;
        image_ops::Image image;
        std::vector<std::string> expected;
    };
    // In the second case red covers 90 of 300 columns, 30 percent, so blue comes first. The speck
    // is 16 of 160000 pixels, or 0.01 percent, too few to be listed. An image without pixels gives
    // an empty list.
    const Case cases[] = {
        {"one colour", picture(300, 200, {255, 0, 0}), {red}},
        {"two colours, the larger first", picture(300, 200, {0, 0, 255}, {{0, 0, 90, 200, {255, 0, 0}}}), {blue, red}},
        {"a speck is left out", picture(400, 400, {255, 0, 0}, {{0, 0, 4, 4, {0, 0, 255}}}), {red}},
        {"empty", image_ops::Image{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(colors::image_colors(c.image), c.expected);
    }
    // Many colours: at most five.
    std::vector<Block> stripes;
    // Eight stripes of 20 columns fill the 160 columns, so the black background does not show. The
    // largest channel value is 7 * 30 = 210, which fits a byte.
    for (std::uint8_t i = 0; i < 8; ++i) stripes.push_back({i * 20u, 0, 20, 160, {std::uint8_t(i * 30), 255, std::uint8_t(255 - i * 30)}});
    EXPECT_EQ(colors::image_colors(picture(160, 160, {0, 0, 0}, stripes)).size(), colors::MAX_COLORS);
}

TEST_F(DataProcessing, FacesWithoutEmbeddingKeepTheirOwnCropAndHash) {
    // Faces differ just in `x` and embedding; the crop is the same picture for all, so distinct
    // crop names cannot come from the pixels.
    auto face = [](float x, std::optional<std::vector<float>> embedding) {
        nn::face::Face f;
        f.crop = picture(8, 8, {200, 100, 50});
        f.embedding = std::move(embedding);
        f.bbox = {x, 10.4f, x + 20.5f, 30.0f, 0.781234f};
        return f;
    };
    std::vector<nn::face::Face> faces;
    faces.push_back(face(10, std::nullopt));
    faces.push_back(face(50, std::nullopt));
    faces.push_back(face(10, std::nullopt));  // the same box again: still its own face
    faces.push_back(face(90, std::vector<float>{0.25f, 1.0f}));
    faces.push_back(face(120, std::vector<float>{0.25f, 1.0f}));  // equal embedding: one crop
    const auto records = faces_convert(std::move(faces), "H1", "RGBA", "test");
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = i + 1; j < 3; ++j) {
            EXPECT_NE(records[i].path, records[j].path);
            EXPECT_NE(records[i].face_hash, records[j].face_hash);
        }
        // A missing embedding is written as the JSON text null, not left out.
        EXPECT_EQ(records[i].features.text, "null");
        EXPECT_TRUE(fs::exists(records[i].path));
    }
    // With an embedding, name and hash follow from it and not from the box: the faces at 90 and
    // 120 share both.
    EXPECT_EQ(records[3].path, records[4].path);
    EXPECT_EQ(records[3].face_hash, records[4].face_hash);
    EXPECT_EQ(records[3].features.text, "[0.25,1.0]");
    // Corners are rounded to whole numbers, with halves going up: 10 + 20.5 = 30.5 becomes 31 and
    // 10.4 becomes 10. The confidence keeps four decimals, 0.781234 becoming 0.7812.
    EXPECT_EQ(records[0].b_box.text, R"({"x1":10.0,"y1":10.0,"x2":31.0,"y2":30.0,"confidence":0.7812})");

    // Stored, all five hashes but the repeated embedding make their own rows.
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(database::items::faces::Face::create_many(records, *tx));
    ASSERT_TRUE(tx->commit());
    // Five records with four different face hashes: the repeated one must neither add a row nor
    // make the batch fail.
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 4);
}

TEST(DataProcessingNames, FloatsAreWrittenInTheCropNamesForm) {
    // The form is the shortest that reads back as the same float, always with a decimal part
    // unless an exponent is used. In these cases 0.0001 and 1.5e15 are still written out, while
    // 1e-5 and 1e16 take the exponent. Crop names are built from this text, so a change of form
    // would give the same face another name.
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"},       {0.25f, "0.25"},         {-2.5f, "-2.5"},     {1e-5f, "1e-5"},
        {2.5e-7f, "2.5e-7"}, {0.0001f, "0.0001"},     {1e16f, "1e16"},     {123456.0f, "123456.0"},
        {0.1f, "0.1"},       {0.0f, "0.0"},           {NAN, "NaN"},        {-INFINITY, "-inf"},
        {1.5e15f, "1500000000000000.0"}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(debug_float(value), expected);
    }
}

}  // namespace
}  // namespace tesvani::image_task::pool::parallel::data_processing
