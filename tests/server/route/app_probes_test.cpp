/*
 * Exercises the face and feature probes over HTTP, and the preview size calculation directly.
 * Cases draw their pictures in memory, then either write them to disk and send the path as JSON,
 * or pack them into a hand-built multipart body. Test models reach the work folder only through
 * install_models, so a case that leaves it out sees the answers for absent models. The replies are
 * checked for status, key order, vector lengths and the size of the decoded preview.
 */
#include "server/route/app/probes.h"

#include "image_ops/open.h"
#include "nn/builtin_models.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"
#include "utils/base64.h"

#include "nn/model_fixtures.h"
#include "server/route/api_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tesvani::server::route::app::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HttpReply;

// Used by form for the delimiters and by post_form for the header; the two must agree, and the
// text must not occur inside a part.
constexpr std::string_view BOUNDARY = "probe-boundary-7f3a";
constexpr std::string_view PREVIEW_PREFIX = "data:image/webp;base64,";

// A white picture with one square the test face detector is sure of (see
// scripts/gen_test_models.py).
image_ops::Image picture_with_face(std::uint32_t width, std::uint32_t height) {
    // Three bytes a pixel with no row padding. The cast comes first so that the product is worked
    // out in size_t and not in 32 bits.
    image_ops::Image image{width, height, image_ops::PixelLayout::Rgb8,
                           std::vector<std::uint8_t>(std::size_t(width) * height * 3, 255)};
    // The square covers rows 200 to 231 and columns 320 to 351. Nothing checks the bounds, so the
    // picture must be at least 352 wide and 232 high.
    for (std::uint32_t y = 200; y < 232; ++y) {
        for (std::uint32_t x = 320; x < 352; ++x) {
            // In a picture 640 wide the first pixel painted is at (200 * 640 + 320) * 3 = byte
            // 384960.
            auto* p = image.data.data() + (std::size_t(y) * width + x) * 3;
            p[0] = 80, p[1] = 0, p[2] = 0;
        }
    }
    return image;
}

// A flat picture with nothing drawn on it, for the case that expects an empty face list.
image_ops::Image grey(std::uint32_t width, std::uint32_t height) {
    return {width, height, image_ops::PixelLayout::Rgb8, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 128)};
}

// Copies by range, so zero bytes inside a PNG survive.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Field {
    std::string name;
    std::string content;
};

// Builds a multipart body: delimiter, part headers, blank line, content, line break, and at the
// end the delimiter with two more dashes. Every part claims the same file name and type, so cases
// differ in field names and bytes alone. An empty list gives just the closing delimiter.
std::string form(const std::vector<Field>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"p.png\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\n",
                            BOUNDARY, f.name);
        body += f.content;
        body += "\r\n";
    }
    body += fmt::format("--{}--\r\n", BOUNDARY);
    return body;
}

// The decoded preview of a file_features reply.
image_ops::Image preview_of(const json& reply) {
    const std::string text = reply.at("base64").get<std::string>();
    EXPECT_TRUE(text.starts_with(PREVIEW_PREFIX)) << text.substr(0, 40);
    // The prefix is cut off by its length, since the check above records a mismatch but does not
    // stop.
    auto bytes = utils::base64_decode_buff(std::string_view(text).substr(PREVIEW_PREFIX.size()));
    EXPECT_TRUE(bytes.has_value());
    // ASSERT macros need a void function, so a failure is recorded and an empty image returned;
    // its zero size then fails the caller's checks as well.
    if (!bytes) return {};
    auto image = image_ops::image_open_buff(std::move(*bytes));
    // The message is built only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(image.has_value()) << image.error().describe();
    return image ? *image : image_ops::Image{};
}

// A real server on a loopback port; the probes find the test models in its model folder.
class Probes : public test::ApiServer {
protected:
    Probes() : ApiServer("/api/app/tauri/") {}

    // The face detector the program carries is hidden: these probes run on the test models,
    // and without them answer as a build without face weights does.
    void SetUp() override {
        // Image support, the runtime, the hidden detector and the weights folder are all in place
        // before the base class starts the server.
        tesvani::test::init_images();
        nn::test::load_runtime();
        nn::builtin_models::hide_compiled_in({nn::builtin_models::BuiltinModel::LightFaceDetector});
        // install_models copies into this folder, and copy_file does not create it.
        fs::create_directories(work_.path() / "weights");
        ApiServer::SetUp();
    }

    void TearDown() override {
        // The server stops first, so the hidden detector does not come back while requests can
        // still be handled. The hiding is process-wide and would otherwise reach later tests.
        ApiServer::TearDown();
        nn::builtin_models::reset();
    }

    // Call it once in a case: copy_file throws when the target already exists.
    void install_models() {
        for (const char* name : {"yolov8n_face.onnx", "arcface.onnx", "yunet.onnx", "image_feature.onnx"}) {
            fs::copy_file(nn::test::model_path(name), work_ / "weights" / name);
        }
    }

    HttpReply post_json(std::string_view route, const json& body) { return call("POST", route, body.dump()); }

    // The query includes its own "?" or is empty. This bypasses call, which would label the body
    // as JSON.
    HttpReply post_form(std::string_view query, const std::string& body) {
        return test::request(server_->port(), "POST", fmt::format("/api/app/tauri/file_features{}", query),
                             {{"Content-Type", fmt::format("multipart/form-data; boundary={}", BOUNDARY)}}, body);
    }

    std::string png(const image_ops::Image& image) { return text_of(tesvani::test::encode(image, ".png")); }

    // Face settings from the developer's shell would change what the detector reports, so the
    // three are cleared for each case.
    tesvani::test::ScopedEnv thr_{"TESVANI_FACE_SCORE_THR", std::nullopt};
    tesvani::test::ScopedEnv scale_{"TESVANI_FACE_BBOX_SCALE", std::nullopt};
    tesvani::test::ScopedEnv square_{"TESVANI_FACE_BBOX_SQUARE", std::nullopt};
    tesvani::test::TempDir work_;
    tesvani::test::TempDir pictures_;
    // Reads work_ while being initialised, so it has to stay declared after it.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
};

TEST_F(Probes, FacesAndFeaturesOfAPictureOnDisk) {
    install_models();
    const auto with_face = pictures_.write("face.png", tesvani::test::encode(picture_with_face(640, 400), ".png"));
    const auto without = pictures_.write("grey.jpg", tesvani::test::encode(grey(300, 200), ".jpg"));

    auto reply = post_json("get_face", {{"image", with_face.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto faces = json::parse(reply.body);
    // One square was drawn, so exactly one face is expected.
    ASSERT_EQ(faces["data"].size(), 1u) << reply.body;
    const auto& face = faces["data"][0];
    // The plain json type sorts its keys, which would put "base64" first whatever the server sent;
    // the ordered type shows the order in the reply.
    EXPECT_EQ(nlohmann::ordered_json::parse(reply.body)["data"][0].begin().key(), "base64");
    EXPECT_EQ(face["features"].size(), 512u);
    // The crop is plain base64 of a WebP, with no data-URL prefix.
    auto crop = utils::base64_decode_buff(face["base64"].get<std::string>());
    ASSERT_TRUE(crop.has_value());
    // A WebP file is a RIFF container and starts with those four letters.
    EXPECT_EQ(std::string(crop->begin(), crop->begin() + 4), "RIFF");

    // Finding no face is a success with an empty list, not an error.
    reply = post_json("get_face", {{"image", without.string()}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body), json::parse(R"({"data":[]})"));

    reply = post_json("get_features", {{"image", with_face.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto features = json::parse(reply.body)["data"];
    ASSERT_EQ(features.size(), 384u);
    EXPECT_TRUE(features[0].is_number());

    // A missing file answers the system's own words; a body without `image` never reaches it.
    reply = post_json("get_features", {{"image", (pictures_ / "missing.png").string()}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(json::parse(reply.body)["message"].get<std::string>().find("No such file"), std::string::npos)
        << reply.body;
    EXPECT_EQ(post_json("get_face", {{"path", "x"}}).status, 422);
    // Sent without call, which would add the JSON content type; lacking that header the body is
    // refused with 415 before its shape counts.
    EXPECT_EQ(test::request(server_->port(), "POST", "/api/app/tauri/get_face", {}, "{}").status, 415);
}

TEST_F(Probes, WithoutModelsEachProbeNamesTheMissingModel) {
    const auto path = pictures_.write("face.png", tesvani::test::encode(picture_with_face(640, 400), ".png"));
    // The server's message writes the folder with forward slashes, hence generic_string.
    const std::string folder = (work_.path() / "weights").generic_string();
    const std::string face = "Face search needs the face detector model (yolov8n_face.onnx), which is not installed: "
                             "put it in " + folder;
    const std::string feature = "Image search by a picture needs the image feature model (image_feature.onnx), which "
                                "is not installed: put it in " + folder;
    // All four requests are sent while this array is built, before the loop checks them. The
    // pictures are good, so the missing model is the one reason to fail; on the upload route
    // face=true decides which model is named.
    const std::pair<HttpReply, std::string> cases[] = {
        {post_json("get_face", {{"image", path.string()}}), face},
        {post_json("get_features", {{"image", path.string()}}), feature},
        {post_form("?face=true", form({{"file", png(picture_with_face(640, 400))}})), face},
        {post_form("", form({{"file", png(picture_with_face(640, 400))}})), feature},
    };
    for (const auto& [reply, message] : cases) {
        EXPECT_EQ(reply.status, 500);
        // Comparing the whole body also rules out extra keys.
        EXPECT_EQ(json::parse(reply.body), json({{"message", message}, {"from", "server"}})) << reply.body;
    }
}

TEST_F(Probes, UploadedPictureGetsAPreviewOfTheBoxSize) {
    install_models();
    struct Case {
        image_ops::Image picture;
        std::uint32_t width, height;
    };
    // The longer side becomes 256, up or down: 100x50 grows to 256x128, and 1000x3000 gives 256 /
    // 3000 * 1000 = 85.3, so 85. For 3000x1 the short side works out below 0.1 and is held at 1.
    const Case cases[] = {
        {tesvani::test::gradient(100, 50, image_ops::PixelLayout::Rgb8), 256, 128},
        {tesvani::test::gradient(1000, 3000, image_ops::PixelLayout::Rgb8), 85, 256},
        {tesvani::test::gradient(300, 300, image_ops::PixelLayout::Rgb8), 256, 256},
        // Already the box's size but not 8-bit RGB: converted before encoding.
        {tesvani::test::gradient(256, 256, image_ops::PixelLayout::L16), 256, 256},
        {tesvani::test::gradient(257, 257, image_ops::PixelLayout::L16), 256, 256},
        {tesvani::test::gradient(256, 256, image_ops::PixelLayout::Rgba8), 256, 256},
        {tesvani::test::gradient(3000, 1, image_ops::PixelLayout::Rgb8), 256, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.picture.width, c.picture.height));
        auto reply = post_form("", form({{"file", png(c.picture)}}));
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto body = json::parse(reply.body);
        EXPECT_EQ(nlohmann::ordered_json::parse(reply.body).begin().key(), "data");
        EXPECT_EQ(body["data"].size(), 384u);
        // Measures the decoded picture itself, not a size the reply might state.
        auto preview = preview_of(body);
        EXPECT_EQ(preview.width, c.width);
        EXPECT_EQ(preview.height, c.height);
    }
}

TEST_F(Probes, UploadedPictureFacesAndRefusals) {
    install_models();
    const std::string face = png(picture_with_face(640, 400));

    auto reply = post_form("?face=true", form({{"file", face}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = json::parse(reply.body);
    ASSERT_EQ(body["data"].size(), 1u);
    EXPECT_EQ(body["data"][0]["features"].size(), 512u);
    // A face crop is bare base64, while the preview in the same reply carries the data-URL prefix.
    EXPECT_FALSE(body["data"][0]["base64"].get<std::string>().starts_with(PREVIEW_PREFIX));
    // 640x400 shrinks to 256x160, so a reply with faces has a preview too.
    EXPECT_EQ(preview_of(body).width, 256u);

    // Other fields are skipped; only the first "file" counts, even when it does not decode.
    reply = post_form("?face=false", form({{"image", face}, {"file", face}}));
    EXPECT_EQ(reply.status, 200) << reply.body;

    // Each body lacks a usable first "file" part and gets the same message. The third holds a good
    // picture in its second "file", which shows that there is no falling back to later parts.
    const std::pair<std::string, std::string> no_file[] = {
        {"only another field", form({{"image", face}})},
        {"text in the file field", form({{"file", "not a picture"}})},
        {"first file undecodable", form({{"file", "not a picture"}, {"file", face}})},
        {"no fields", form({})},
    };
    for (const auto& [what, content] : no_file) {
        SCOPED_TRACE(what);
        reply = post_form("", content);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(json::parse(reply.body)["message"], "no file");
    }

    // The flag takes true or false; another word fails the request although the picture is good.
    reply = post_form("?face=yes", form({{"file", face}}));
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
    // A body that is not multipart is answered in plain text, not in the JSON error form.
    reply = test::request(server_->port(), "POST", "/api/app/tauri/file_features",
                          {{"Content-Type", "application/octet-stream"}}, face);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Invalid `boundary` for `multipart/form-data` request");
}

// Calls the calculation without a server, which is why it is a plain TEST.
TEST(PreviewSize, LongerSideBecomes256) {
    // Rounding goes to the nearest: 3x2 gives 2 * 256 / 3 = 170.7, so 171. 512x1 gives exactly 0.5
    // and becomes 1, and 1x1 grows to the full box.
    const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
        {100, 50, 256, 128}, {1000, 3000, 85, 256}, {256, 256, 256, 256}, {300, 300, 256, 256},
        {3, 2, 256, 171},     {2, 3, 171, 256},      {512, 1, 256, 1},     {1, 1, 256, 256},
        // 256 / 1024 * 2 = 0.5 rounds away from zero.
        {2, 1024, 1, 256},
    };
    for (const auto& [w, h, pw, ph] : cases) {
        EXPECT_EQ(preview_size(w, h), std::make_pair(pw, ph)) << w << "x" << h;
    }
}

}  // namespace
}  // namespace tesvani::server::route::app::desktop
