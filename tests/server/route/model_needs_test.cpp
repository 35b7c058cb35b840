// Every route and tool that needs a model, on a work folder without model files and again with the
// test models in its weights folder: without them each answer names the missing model and its file
// and nothing is queued; with them the same calls succeed.
#include "database/database.h"
#include "image_task/micro_task/blur_detect_worker.h"
#include "image_task/pool/common/embedding.h"
#include "image_task/tagging.h"
#include "mcp_server/tools.h"
#include "nn/builtin_models.h"
#include "nn/model_registry.h"
#include "server/route/api_fixture.h"
#include "server/route/images/search.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

#include "nn/model_fixtures.h"
#include "nn/siglip/tokenizer_fixtures.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace tesvani::server::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Call {
    const char* method;
    const char* target;
    std::string body;
    //! The model the answer must name without model files (its file name).
    const char* model_file;
};

class ModelNeeds : public ApiServer {
protected:
    ModelNeeds() : ApiServer("") {}

    void SetUp() override {
        tesvani::test::init_images();
        nn::test::load_runtime();
        nn::model_registry::reset();
        // As a build without face weights: the face routes need the test detector's file.
        nn::builtin_models::hide_compiled_in({nn::builtin_models::BuiltinModel::LightFaceDetector});
        fs::create_directories(work_.path() / "weights");
        // Blur workers are held, never run: the test sees what was queued.
        image_task::micro_task::blur_detect_worker::running().set_spawner(
            [this](std::size_t, std::function<void()> body) {
                std::lock_guard hold(mutex_);
                held_.push_back(std::move(body));
                return true;
            });
        ApiServer::SetUp();
        picture_ = pictures_.write("face.png", tesvani::test::encode(tesvani::test::gradient(64, 48, image_ops::PixelLayout::Rgb8), ".png"));
        id_ = image(picture_.string(), "HASH1");
        image("/lib/lake.jpg", "HASH2");
        image("/lib/road.jpg", "HASH3");
    }

    void TearDown() override {
        std::vector<std::function<void()>> bodies;
        {
            std::lock_guard hold(mutex_);
            bodies.swap(held_);
        }
        for (auto& body : bodies) std::jthread(std::move(body)).join();
        image_task::micro_task::blur_detect_worker::running().set_spawner({});
        ApiServer::TearDown();
        nn::builtin_models::reset();
    }

    // Every model file by its name, none of them a model.
    void install_broken_models() {
        for (const char* name : {"yolov8n_face.onnx", "arcface.onnx", "yunet.onnx", "image_feature.onnx",
                                 "blur_detector.onnx", "tagger.onnx", "image_embedding.onnx", "text_embedding.onnx",
                                 "tokenizer.json"}) {
            tesvani::test::write_file(work_ / "weights" / name, "not a model");
        }
    }

    void install_models() {
        const std::pair<const char*, const char*> files[] = {
            {"yolov8n_face.onnx", "yolov8n_face.onnx"}, {"arcface.onnx", "arcface.onnx"},
            {"yunet.onnx", "yunet.onnx"},               {"image_feature.onnx", "image_feature.onnx"},
            {"blur_detector.onnx", "blur_detector.onnx"}, {"tagger.onnx", "tagger.onnx"},
            {"siglip_vision.onnx", "image_embedding.onnx"}, {"siglip_text.onnx", "text_embedding.onnx"},
        };
        for (const auto& [fixture, name] : files) {
            fs::copy_file(nn::test::model_path(fixture), work_ / "weights" / name, fs::copy_options::overwrite_existing);
        }
        tesvani::test::write_file(work_ / "weights" / "tokenizer.json", nn::test::UNIGRAM_TOKENIZER);
    }

    std::string upload() {
        const std::string boundary = "needs-boundary";
        const auto bytes = tesvani::test::encode(tesvani::test::gradient(64, 48, image_ops::PixelLayout::Rgb8), ".png");
        return fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n{1}\r\n--{0}--\r\n",
                           boundary, std::string(bytes.begin(), bytes.end()));
    }

    HttpReply send(const Call& c) {
        if (std::string_view(c.target).starts_with("/api/app/tauri/file_features")) {
            return request(server_->port(), c.method, c.target,
                           {{"Content-Type", "multipart/form-data; boundary=needs-boundary"}}, c.body);
        }
        return call(c.method, c.target, c.body);
    }

    std::vector<Call> calls() {
        const std::string picture = json{{"image", picture_.string()}}.dump();
        return {
            {"POST", "/api/app/tauri/get_face", picture, "yolov8n_face.onnx"},
            {"POST", "/api/app/tauri/get_features", picture, "image_feature.onnx"},
            {"POST", "/api/app/tauri/file_features?face=true", upload(), "yolov8n_face.onnx"},
            {"POST", "/api/app/tauri/file_features", upload(), "image_feature.onnx"},
            {"POST", "/api/images/tagging", R"({"paths":[]})", "tagger.onnx"},
            {"POST", "/api/utils/microtask/blur_detect", json{{"id", {id_}}}.dump(), "blur_detector.onnx"},
            {"GET", "/api/images/embedding/image", "", "image_embedding.onnx"},
            {"POST", "/api/images/cluster/zeroshot", "{}", "text_embedding.onnx"},
            {"POST", "/api/images/cluster/by_image", "{}", "image_feature.onnx"},
        };
    }

    // The MCP query tool searching by meaning, over this library with the installed backend.
    json query_by_meaning(const std::string& words) {
        const mcp_server::tools::ToolContext context{
            [url = db_.url(false)] { return database::Connection::open(database::read_only_options(url)); }, nullptr};
        const json arguments{{"search", words}, {"target", 1}, {"limit", 10}};
        return mcp_server::tools::QueryTool::call(&arguments, context);
    }

    // Every call is refused with 500 {"message" holding `expected(file)`, "from":"server"}, and no
    // blur job, backfill count or tagging run is left behind.
    void expect_each_call_refused(const std::function<std::string(std::string_view file)>& expected) {
        for (const auto& c : calls()) {
            SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
            auto reply = send(c);
            EXPECT_EQ(reply.status, 500) << reply.body;
            auto body = json::parse(reply.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << reply.body;
            EXPECT_EQ(body["from"], "server");
            const std::string message = body.value("message", "");
            EXPECT_NE(message.find(expected(c.model_file)), std::string::npos) << message;
        }
        EXPECT_TRUE(image_task::micro_task::blur_detect_worker::running().record().queue.empty());
        EXPECT_EQ(image_task::pool::common::embedding::remaining(), 0);
        EXPECT_EQ(image_task::tagging::state().total, 0u);
    }

    // Search by meaning falls back to the words and says why, naming `reason`; unrelated photos
    // stay out, in the web search and in the MCP query tool.
    void expect_words_only_search(std::string_view reason) {
        auto search = call("GET", "/api/images/items/search/content?search=lake");
        ASSERT_EQ(search.status, 200) << search.body;
        EXPECT_EQ(search.header(std::string(route::images::WORDS_ONLY_HEADER)), "words");
        auto rows = json::parse(search.body);
        ASSERT_EQ(rows.size(), 1u) << search.body;
        EXPECT_EQ(rows[0]["name"], "lake.jpg");

        auto tool = query_by_meaning("lake");
        EXPECT_FALSE(tool.contains("isError")) << tool;
        ASSERT_EQ(tool["content"].size(), 2u) << tool;
        EXPECT_EQ(json::parse(tool["content"][0]["text"].get<std::string>()).size(), 1u) << tool;
        const std::string notice = tool["content"][1]["text"];
        EXPECT_TRUE(notice.starts_with("Search by meaning is unavailable")) << notice;
        EXPECT_NE(notice.find(reason), std::string::npos) << notice;
        EXPECT_EQ(json::parse(query_by_meaning("a dog on a beach")["content"][0]["text"].get<std::string>()),
                  json::array());
    }

    void expect_each_call_succeeds() {
        for (const auto& c : calls()) {
            SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
            auto reply = send(c);
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(reply.body.find("not installed"), std::string::npos) << reply.body;
            EXPECT_EQ(reply.body.find("failed to load"), std::string::npos) << reply.body;
        }
        // The blur job was queued for its worker.
        EXPECT_EQ(image_task::micro_task::blur_detect_worker::running().record().queue,
                  std::vector<std::string>{"HASH1"});
    }

    std::mutex mutex_;
    std::vector<std::function<void()>> held_;  // guarded by mutex_
    tesvani::test::TempDir work_;
    tesvani::test::TempDir pictures_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    fs::path picture_;
    std::int32_t id_ = 0;
};

TEST_F(ModelNeeds, WithoutModelFilesEveryCallNamesItsModelAndQueuesNothing) {
    const std::string folder = (work_.path() / "weights").generic_string();
    expect_each_call_refused([&](std::string_view file) {
        return fmt::format("model ({}), which is not installed: put it in {}", file, folder);
    });

    // The model probe keeps its own form: not enabled, naming the model.
    auto probe = json::parse(call("GET", "/api/app/onnxruntime").body);
    EXPECT_EQ(probe["enabled"], false);
    EXPECT_NE(probe["message"].get<std::string>().find("(image_embedding.onnx)"), std::string::npos) << probe;

    expect_words_only_search(fmt::format("model (text_embedding.onnx), which is not installed: put it in {}", folder));
}

// A file by the model's name that does not load counts as no model: the answer names the model,
// the file and why it did not load, before anything is queued. A good file put in its place is
// used from the next call on.
TEST_F(ModelNeeds, WithBrokenModelFilesEveryCallNamesTheFailedLoadAndQueuesNothing) {
    install_broken_models();
    const std::string folder = (work_.path() / "weights").generic_string();
    const auto failed = [&](std::string_view file) {
        return fmt::format("model ({0}), which failed to load from {1}/{0}: ", file, folder);
    };
    expect_each_call_refused(failed);
    // Asked again, the recorded failure of the same file answers the same.
    expect_each_call_refused(failed);

    auto probe = json::parse(call("GET", "/api/app/onnxruntime").body);
    EXPECT_EQ(probe["enabled"], false);
    EXPECT_NE(probe["message"], "ok");

    expect_words_only_search(failed("text_embedding.onnx"));

    install_models();
    expect_each_call_succeeds();
}

TEST_F(ModelNeeds, WithTheModelsTheSameCallsSucceed) {
    install_models();
    expect_each_call_succeeds();
    EXPECT_EQ(json::parse(call("GET", "/api/app/onnxruntime").body), json({{"enabled", true}, {"message", "ok"}}));
    auto search = call("GET", "/api/images/items/search/content?search=lake");
    EXPECT_EQ(search.status, 200) << search.body;
    EXPECT_FALSE(search.header(std::string(route::images::WORDS_ONLY_HEADER)));
    auto tool = query_by_meaning("lake");
    EXPECT_FALSE(tool.contains("isError")) << tool;
    EXPECT_EQ(tool["content"].size(), 1u) << tool;
}

}  // namespace
}  // namespace tesvani::server::test
