#include "nn/face.h"

#include "image_ops/fmt/to_buff.h"
#include "image_ops/open.h"
#include "image_ops/resize.h"
#include "nn/builtin_models.h"
#include "nn/face/landmark.h"
#include "nn/inference/architectures.h"
#include "nn/inference/engine/engine.h"
#include "nn/model_fixtures.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/base64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>

namespace tesvani::nn::face {
namespace {

namespace fs = std::filesystem;
using inference::engine::ort_inference::ModelSource;
using tesvani::test::ScopedEnv;

// Colours the test models tell apart (see scripts/gen_test_models.py): the detector is sure of
// SURE (0.78) and half sure of RED and MAGENTA (0.5); the verifier confirms RED, not MAGENTA.
constexpr std::array<uint8_t, 3> SURE{80, 0, 0};
constexpr std::array<uint8_t, 3> RED{64, 0, 0};
constexpr std::array<uint8_t, 3> MAGENTA{160, 0, 96};

// x and y are the top-left corner in photo pixels. The square has to lie wholly inside the photo,
// because photo() writes it without a bounds check.
struct Square {
    uint32_t x, y, side;
    std::array<uint8_t, 3> colour;
};

//! A white 8-bit RGB photo with coloured squares.
image_ops::Image photo(uint32_t width, uint32_t height, const std::vector<Square>& squares) {
    image_ops::Image image{width, height, image_ops::PixelLayout::Rgb8,
                           std::vector<uint8_t>(size_t(width) * height * 3, 255)};
    for (const auto& s : squares) {
        for (uint32_t y = s.y; y < s.y + s.side; ++y) {
            for (uint32_t x = s.x; x < s.x + s.side; ++x) {
                std::copy(s.colour.begin(), s.colour.end(), image.data.begin() + (size_t(y) * width + x) * 3);
            }
        }
    }
    return image;
}

class NnFaceExtract : public testing::Test {
protected:
    void SetUp() override {
        nn::test::load_runtime();
        tesvani::test::init_images();
        extract_.emplace(FaceExtract::create(test_models()));
    }
    static FaceModels test_models() {
        return {ModelSource::path(nn::test::model_path("yolov8n_face.onnx")),
                ModelSource::path(nn::test::model_path("arcface.onnx")),
                ModelSource::path(nn::test::model_path("yunet.onnx"))};
    }
    // The three settings start out without a value, so that what the calling shell exports cannot
    // change scores or crops. As members they are constructed before SetUp runs, and so before the
    // models are created.
    ScopedEnv thr_{"TESVANI_FACE_SCORE_THR", std::nullopt};
    ScopedEnv scale_{"TESVANI_FACE_BBOX_SCALE", std::nullopt};
    ScopedEnv square_{"TESVANI_FACE_BBOX_SQUARE", std::nullopt};
    std::optional<FaceExtract> extract_;
};

//! Checks that a face box is the test detector's box around a square centred at (cx, cy): about
//! one grid cell (`cell` photo pixels) beyond the centre each way.
void expect_box(const utils::Bbox& box, float cx, float cy, float cell) {
    EXPECT_NEAR((box.x1 + box.x2) / 2, cx, 0.5f);
    EXPECT_NEAR((box.y1 + box.y2) / 2, cy, 0.5f);
    // With 32-pixel cells the width must be 66.24 give or take 3.2, with 16-pixel cells 33.12 give
    // or take 1.6.
    EXPECT_NEAR(box.x2 - box.x1, 2.07f * cell, 0.1f * cell);
    EXPECT_NEAR(box.y2 - box.y1, 2.07f * cell, 0.1f * cell);
}

TEST_F(NnFaceExtract, ReducedDetectionKeepsThePhotosPixels) {
    // Landscape 640 x 400: the detector's 32-pixel cells start at photo row 8 (120 rows of
    // letterbox above), so each square fills one cell.
    const auto landscape = photo(640, 400, {{96, 72, 32, RED}, {320, 200, 32, SURE},
                                            {480, 264, 32, MAGENTA}});
    // Detector input rows are photo rows plus 120, so the red square's rows 72 to 103 become 192
    // to 223, grid row 6; its columns 96 to 127 are grid column 3.
    auto result = extract_->face_detect_with_image(landscape);
    ASSERT_TRUE(result.has_value()) << result.error().describe();
    const auto& [faces, reduced] = *result;
    EXPECT_EQ(reduced.width, 640u);
    EXPECT_EQ(reduced.height, 400u);
    // The sure face first although the verified one scores higher; magenta is not confirmed.
    ASSERT_EQ(faces.size(), 2u);
    expect_box(faces[0].bbox, 336, 216, 32);
    expect_box(faces[1].bbox, 112, 88, 32);
    // The sure face keeps the detector's 0.78; the red one enters with 0.5 and leaves with the
    // verifier's score.
    EXPECT_NEAR(faces[0].bbox.confidence, 0.78f, 0.01f);
    EXPECT_GT(faces[1].bbox.confidence, 0.99f);
    for (const Face& face : faces) {
        ASSERT_TRUE(face.embedding.has_value());
        EXPECT_EQ(face.embedding->size(), 512u);
        EXPECT_EQ(face.aligned.width, 112u);
        EXPECT_EQ(face.aligned.height, 112u);
        // With scale 1 the crops stay the square crops.
        EXPECT_EQ(face.crop.width, face.crop.height);
        EXPECT_NEAR(face.crop.width, face.bbox.x2 - face.bbox.x1, 1.0f);
    }

    // A 320 x 200 photo is detected on its 640 x 400 copy; boxes come in its own pixels.
    auto small = extract_->face_detect_with_image(photo(320, 200, {{48, 36, 16, RED}}));
    ASSERT_TRUE(small.has_value()) << small.error().describe();
    // The returned picture is the enlarged copy, while the box below is in pixels of the 320 x 200
    // photo: the square at (48, 36) with side 16 has its centre at (56, 44), not at (112, 88).
    EXPECT_EQ(small->second.width, 640u);
    EXPECT_EQ(small->second.height, 400u);
    ASSERT_EQ(small->first.size(), 1u);
    expect_box(small->first[0].bbox, 56, 44, 16);

    // With scale 2 the crops are the expanded crops around the box.
    ScopedEnv scale("TESVANI_FACE_BBOX_SCALE", "2");
    // extract_ already exists when the scale is set, so the setting has to be read during the
    // call. A box about 66 pixels wide then gives a crop of about 132.
    auto wide = extract_->face_detect_with_image(landscape);
    ASSERT_TRUE(wide.has_value());
    const Face& first = wide->first[0];
    EXPECT_NEAR(first.crop.width, 2 * (first.bbox.x2 - first.bbox.x1), 1.0f);
}

TEST_F(NnFaceExtract, FaceByFaceDetectionOnAPortraitPhoto) {
    // Portrait 400 x 640: 120 columns of letterbox left of the photo, cells start at column 8.
    const auto portrait = photo(400, 640, {{104, 160, 32, RED}, {264, 320, 32, MAGENTA},
                                           {40, 480, 32, {255, 0, 0}}});
    // Here the letterbox shifts columns: the pure red square's columns 40 to 71 become 160 to 191
    // in the detector input, grid column 5, and its rows 480 to 511 are grid row 15.
    auto faces = extract_->face_detect(portrait);
    ASSERT_TRUE(faces.has_value()) << faces.error().describe();
    ASSERT_EQ(faces->size(), 2u);
    expect_box((*faces)[0].bbox, 56, 496, 32);
    EXPECT_GT((*faces)[0].bbox.confidence, 0.999f);
    expect_box((*faces)[1].bbox, 120, 176, 32);
    EXPECT_GT((*faces)[1].bbox.confidence, 0.99f);  // the verifier's score
    for (const Face& face : *faces) {
        ASSERT_TRUE(face.embedding.has_value());
        EXPECT_EQ(face.embedding->size(), 512u);
        EXPECT_EQ(face.aligned.width, 112u);
        EXPECT_NEAR(face.crop.width, face.bbox.x2 - face.bbox.x1, 1.0f);
    }
    // The square flag makes the expanded crop square; a grey photo has no face.
    ScopedEnv square("TESVANI_FACE_BBOX_SQUARE", "yes");
    ScopedEnv scale("TESVANI_FACE_BBOX_SCALE", "1.5");
    auto squared = extract_->face_detect(portrait);
    ASSERT_TRUE(squared.has_value());
    EXPECT_EQ((*squared)[1].crop.width, (*squared)[1].crop.height);
    // About 1.5 * 66 = 99 pixels. Around the centre (120, 176) such a crop lies inside the photo,
    // so the border cuts nothing off it.
    EXPECT_NEAR((*squared)[1].crop.width, 1.5f * ((*squared)[1].bbox.x2 - (*squared)[1].bbox.x1), 1.0f);
    auto none = extract_->face_detect(tesvani::test::gradient(300, 200, image_ops::PixelLayout::L8));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST_F(NnFaceExtract, MissingModels) {
    const auto faces = photo(640, 400, {{96, 72, 32, RED}, {320, 200, 32, SURE}});
    const auto blank = photo(64, 40, {});
    const FaceExtract nothing = FaceExtract::create(FaceModels{});
    EXPECT_EQ(nothing.face_detect(faces).error().message(), "onnx 初始化失败");
    EXPECT_EQ(nothing.face_detect_with_image(faces).error().message(), "onnx 初始化失败");

    // Without verifier: face by face keeps unverified faces; the batch keeps the sure face,
    // leaves out the one it cannot confirm, and runs no verifier when nothing waits for it.
    FaceModels models = test_models();
    models.verifier.reset();
    const FaceExtract unverified = FaceExtract::create(models);
    auto kept = unverified.face_detect(faces);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 2u);
    // The red face still has the detector's 0.5, since no verifier replaced it. In the batch
    // below, 0.75 lies between the two detector scores, 0.78 and 0.5, so the check tells which
    // face stayed.
    EXPECT_LT((*kept)[1].bbox.confidence, 0.75f);
    auto sure = unverified.face_detect_with_image(faces);
    ASSERT_TRUE(sure.has_value()) << sure.error().describe();
    ASSERT_EQ(sure->first.size(), 1u);
    EXPECT_GE(sure->first[0].bbox.confidence, 0.75f);
    EXPECT_TRUE(sure->first[0].embedding.has_value());
    auto none = unverified.face_detect_with_image(blank);
    ASSERT_TRUE(none.has_value()) << none.error().describe();
    EXPECT_TRUE(none->first.empty());

    // Without embedder: faces without embedding, face by face and in a batch.
    models = test_models();
    models.embedder.reset();
    const FaceExtract blind = FaceExtract::create(models);
    auto plain = blind.face_detect(faces);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 2u);
    EXPECT_FALSE((*plain)[0].embedding.has_value());
    auto batch = blind.face_detect_with_image(faces);
    ASSERT_TRUE(batch.has_value()) << batch.error().describe();
    ASSERT_EQ(batch->first.size(), 2u);
    EXPECT_FALSE(batch->first[0].embedding.has_value());
    auto empty = blind.face_detect_with_image(blank);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->first.empty());
}

// Engines standing in for the models. The detector reports two sure faces on a 640 x 400
// photo: one inside it, one in the letterbox band below it, where neither an alignment nor a
// crop can be made. The embedder refuses a batch that holds an empty picture, as a model does.
class TwoFacesDetector : public inference::engine::InferenceEngineTrait {
public:
    tesvani::utils::Result<std::vector<float>> extract_features(const RgbImage&) const override { return refused<std::vector<float>>(); }
    // Answers any picture with the same single 20 x 20 level, whose cells are 32 input pixels
    // wide. Channels 0 to 63 hold 16 distance bins for each of the four sides, channel 64 the face
    // logit. Channels 65 to 79, the landmark values, stay 0, which puts all five landmarks of a
    // face on one point.
    tesvani::utils::Result<std::vector<inference::FloatArray>> inference(const RgbImage&) const override {
        constexpr int64_t side = 20;
        constexpr int64_t plane = side * side;
        inference::FloatArray level{{1, 80, side, side}, std::vector<float>(80 * plane, 0.0f)};
        for (int64_t cell = 0; cell < plane; ++cell) {
            // A logit of 30 against 0 gives bin 1 nearly the whole weight, so each side lies one
            // cell, 32 pixels, from the cell's centre.
            for (int64_t edge = 0; edge < 4; ++edge) level.data[(edge * 16 + 1) * plane + cell] = 30.0f;  // one cell out
            level.data[64 * plane + cell] = -30.0f;
        }
        // Row 5, column 5 has its centre at (176, 176) in the input and (176, 56) in the photo, so
        // its box spans photo rows 24 to 88. Row 18, column 10 has its centre at input row 592,
        // photo row 472; its box spans 440 to 504, wholly below the photo's 400 rows. This has to
        // follow the loop above, which sets the logit of every cell to -30.
        for (const int64_t cell : {5 * side + 5, 18 * side + 10}) level.data[64 * plane + cell] = 30.0f;
        return std::vector<inference::FloatArray>{level};
    }
    tesvani::utils::Result<std::vector<std::vector<float>>> batch_extract_features(const std::vector<RgbImage>&) const override {
        return refused<std::vector<std::vector<float>>>();
    }
    tesvani::utils::Result<std::vector<inference::FloatArray>> batch_inference(const std::vector<RgbImage>&) const override {
        return refused<std::vector<inference::FloatArray>>();
    }

private:
    template <typename T>
    static tesvani::utils::Result<T> refused() {
        return tesvani::utils::Error("not a detector call");
    }
};

class StrictEmbedder : public inference::engine::InferenceEngineTrait {
public:
    tesvani::utils::Result<std::vector<float>> extract_features(const RgbImage& image) const override {
        if (image.empty()) return tesvani::utils::Error("empty picture");
        // Four values rather than 512, so that the test can tell this engine's embedding from the
        // model's.
        return std::vector<float>{1, 0, 0, 0};
    }
    tesvani::utils::Result<std::vector<inference::FloatArray>> inference(const RgbImage&) const override {
        return tesvani::utils::Error("not an embedder call");
    }
    tesvani::utils::Result<std::vector<std::vector<float>>> batch_extract_features(const std::vector<RgbImage>& images) const override {
        std::vector<std::vector<float>> out;
        for (const auto& image : images) {
            auto one = extract_features(image);
            // The first failing picture fails the whole batch, with no partial result. An empty
            // picture passed along would therefore cost the good face its embedding too.
            if (!one) return std::move(one).error().context("the batch");
            out.push_back(std::move(*one));
        }
        return out;
    }
    tesvani::utils::Result<std::vector<inference::FloatArray>> batch_inference(const std::vector<RgbImage>&) const override {
        return tesvani::utils::Error("not an embedder call");
    }
};

// One face that yields no picture to embed leaves the photo's other faces as they are.
TEST_F(NnFaceExtract, AFaceWithoutAPictureLosesNoOtherFace) {
    // This constructor takes ready engines and receives ownership of the two passed by unique_ptr.
    // The photo can stay blank because the detector ignores its input. With confidences near 1
    // both faces count as sure, so they do not depend on the verifier, which would see only white.
    const FaceExtract extract(yunet::YuNet::create(128, ModelSource::path(nn::test::model_path("yunet.onnx"))),
                              std::make_unique<TwoFacesDetector>(), std::make_unique<StrictEmbedder>());
    auto found = extract.face_detect_with_image(photo(640, 400, {}));
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    ASSERT_EQ(found->first.size(), 1u);
    const auto& face = found->first[0];
    EXPECT_LT(face.bbox.y2, 400.0f);
    ASSERT_TRUE(face.embedding.has_value());
    EXPECT_EQ(face.embedding->size(), 4u);
}

TEST_F(NnFaceExtract, FaceImagesEncodeAsWebP) {
    tesvani::test::TempDir dir;
    const auto image = tesvani::test::gradient(40, 30, image_ops::PixelLayout::Rgb8);
    const fs::path target = dir / "face.webp";
    ASSERT_TRUE(Face::save(image, target).has_value());
    ASSERT_TRUE(Face::save(image, target).has_value());  // replaces the file
    const auto bytes = tesvani::test::read_bytes(target);
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    auto decoded = image_ops::image_open(target);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 40u);

    const std::string text = Face::to_base64(image);
    EXPECT_EQ(text, tesvani::utils::base64_encode(
                        image_ops::fmt::to_buff(uint8_t(image_ops::fmt::EncodeFormat::WebP), image, 90).value()));
    // Five characters carry 30 bits, all within the 32 bits of the four letters; the sixth would
    // already mix in bits of the file size.
    EXPECT_EQ(text.substr(0, 5), "UklGR");  // "RIFF"

    const auto deep = tesvani::test::gradient(8, 8, image_ops::PixelLayout::Rgb16);
    EXPECT_EQ(Face::save(deep, dir / "deep.webp").error().message(), "Unimplemented");
    EXPECT_FALSE(fs::exists(dir / "deep.webp"));
    // Saving does not create the parent directory. The entry count below shows that neither
    // failure left a file behind.
    EXPECT_TRUE(Face::save(image, dir / "missing" / "face.webp").has_error());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The real embedder with public-domain photos; landmarks measured by hand.
class NnFaceRealEmbedder : public testing::Test {
protected:
    void SetUp() override {
        nn::test::load_runtime();
        tesvani::test::init_images();
        auto bytes = builtin_models::embedded(builtin_models::BuiltinModel::ArcFace);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // embedder_ being set.
        ASSERT_TRUE(bytes.has_value()) << "the build did not compile in third_party/face-models/arcface.onnx";
        embedder_ = std::make_unique<inference::engine::ort_inference::OrtEngine>(
            inference::engine::ort_inference::OrtEngine::create(
                inference::architectures::load_model_config(
                    {inference::architectures::ModelKind::ArcfaceMobilefacenet, {}}),
                ModelSource::bytes(*bytes)));
        ASSERT_TRUE(embedder_->has_session());
    }

    static RgbImage open(const std::string& name) {
        auto image = image_ops::image_open(fs::path(TESVANI_TEST_PHOTOS) / name);
        EXPECT_TRUE(image.has_value()) << name;
        return utils::to_rgb(*image);
    }

    std::vector<float> embed(const RgbImage& image) const {
        auto v = embedder_->extract_features(image);
        EXPECT_TRUE(v.has_value()) << v.error().describe();
        EXPECT_EQ(v->size(), 512u);
        return *v;
    }

    static float cosine(const std::vector<float>& a, const std::vector<float>& b) {
        // The start value 0.0 makes the sums run in double. Dividing by both lengths means the
        // embeddings need not be normalised, but a vector of zeros would give NaN.
        const double ab = std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
        const double aa = std::inner_product(a.begin(), a.end(), a.begin(), 0.0);
        const double bb = std::inner_product(b.begin(), b.end(), b.begin(), 0.0);
        return float(ab / std::sqrt(aa * bb));
    }

    //! A detection row: box, then the five landmarks (eyes, nose, mouth corners).
    static std::vector<float> row(std::array<float, 4> box, std::array<std::array<float, 2>, 5> points,
                                  float scale = 1, float dx = 0, float dy = 0) {
        // The 21 values are 4 for the box, 2 for score and class, and 5 times x, y, visibility
        // from index 6 on. What the loops do not overwrite, indexes 4 and 5 and each visibility,
        // stays 0.9. Coordinates are scaled first and shifted afterwards, so dx and dy are in
        // pixels of the target canvas.
        std::vector<float> r(21, 0.9f);
        for (size_t i = 0; i < 4; ++i) r[i] = box[i] * scale + (i % 2 == 0 ? dx : dy);
        for (size_t k = 0; k < 5; ++k) {
            r[6 + 3 * k] = points[k][0] * scale + dx;
            r[7 + 3 * k] = points[k][1] * scale + dy;
        }
        return r;
    }

    std::unique_ptr<inference::engine::ort_inference::OrtEngine> embedder_;
};

constexpr std::array<float, 4> ASTRONAUT_BOX{172, 75, 278, 185};
constexpr std::array<std::array<float, 2>, 5> ASTRONAUT_POINTS{
    {{204, 100.5f}, {246, 103}, {223, 127.5f}, {204, 141}, {244, 142}}};

TEST_F(NnFaceRealEmbedder, SameFaceCloseOtherFaceAndNonFaceFar) {
    const RgbImage astronaut = open("astronaut.png");
    const RgbImage face = landmark::align_face_image(astronaut, row(ASTRONAUT_BOX, ASTRONAUT_POINTS));
    ASSERT_EQ(face.width, 112u);
    const auto reference = embed(face);

    RgbImage mirror = face;
    for (uint32_t y = 0; y < 112; ++y) {
        // Column x takes column 111 - x, so 0 takes 111. Reading from face and writing to a
        // separate copy keeps the second half from picking up pixels already swapped.
        for (uint32_t x = 0; x < 112; ++x) std::copy_n(face.at(111 - x, y), 3, mirror.at(x, y));
    }
    const float mirrored = cosine(reference, embed(mirror));

    // The photo at 0.8 of its size, shifted by (37, 21) on a grey canvas.
    auto smaller = image_ops::resize_image_opts(utils::to_image(RgbImage(astronaut)), 410, 410,
                                                image_ops::ResizeMode::Exact, 2, false);
    ASSERT_TRUE(smaller.has_value());
    RgbImage canvas = nn::test::uniform(480, 460, 128, 128, 128);
    const RgbImage small = utils::to_rgb(*smaller);
    for (uint32_t y = 0; y < small.height; ++y) std::copy_n(small.at(0, y), small.width * 3, canvas.at(37, y + 21));
    // The true factor is 410 / 512 = 0.8008, not 0.8, and the landmarks have to follow it: the
    // left box edge 172 becomes 172 * 0.8008 + 37 = 174.7.
    const float scale = 410.0f / 512.0f;
    const RgbImage moved_face = landmark::align_face_image(
        canvas, row(ASTRONAUT_BOX, ASTRONAUT_POINTS, scale, 37, 21));
    const float moved = cosine(reference, embed(moved_face));

    const RgbImage camera = open("camera.png");
    const RgbImage man = landmark::align_face_image(
        camera, row({205, 125, 265, 195}, {{{234, 147.5f}, {252, 146}, {253, 167}, {233, 177.5f}, {243, 178}}}));
    const float other = cosine(reference, embed(man));

    // Cut at the size of an aligned face, so that it can be embedded without alignment. Row 330 is
    // well below the face box, which ends at row 185.
    const RgbImage suit = utils::copy_region(astronaut, 60, 330, 112, 112);
    const float non_face = cosine(reference, embed(suit));

    RecordProperty("mirror", std::to_string(mirrored));
    RecordProperty("moved", std::to_string(moved));
    RecordProperty("other", std::to_string(other));
    RecordProperty("non_face", std::to_string(non_face));
    // Views of the same face must reach at least 0.8 and different content may reach at most 0.4,
    // which leaves a clear gap between match and no match.
    EXPECT_GE(mirrored, 0.9f);
    EXPECT_GE(moved, 0.8f);
    EXPECT_LE(other, 0.4f);
    EXPECT_LE(non_face, 0.3f);

    // The verifier stand-in confirms the aligned astronaut and not a black image.
    const auto verifier = yunet::YuNet::create(128, ModelSource::path(nn::test::model_path("yunet.onnx")));
    auto confirmed = verifier.inference(face);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_FALSE(confirmed->empty());
    EXPECT_TRUE(verifier.inference(RgbImage::black(112, 112))->empty());
}

TEST_F(NnFaceRealEmbedder, BatchAxisIsVariable) {
    const RgbImage astronaut = open("astronaut.png");
    const RgbImage face = landmark::align_face_image(astronaut, row(ASTRONAUT_BOX, ASTRONAUT_POINTS));
    const RgbImage other = utils::copy_region(astronaut, 60, 330, 112, 112);
    // The odd picture sits between two copies of one face, so a mixed-up order or a spill from one
    // batch row into another would show.
    auto batch = embedder_->batch_extract_features({face, other, face});
    ASSERT_TRUE(batch.has_value()) << batch.error().describe();
    ASSERT_EQ(batch->size(), 3u);
    const auto single = embed(other);
    // Samples every 51st of the 512 values, indexes 0 to 510, eleven in all. A small tolerance
    // allows for rounding between batch and single runs, while the two equal pictures within one
    // batch have to agree exactly.
    for (size_t d = 0; d < 512; d += 51) EXPECT_NEAR((*batch)[1][d], single[d], 1e-4f);
    EXPECT_EQ((*batch)[0], (*batch)[2]);
}

}  // namespace
}  // namespace tesvani::nn::face
