#include "server/route/app/desktop.h"
#include "server/route/app/info.h"

#include "config/config.h"
#include "database/connection.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/server.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"

#include "nn/model_fixtures.h"
#include "server/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace tesvani::server::route::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers JSON_TYPE{{"Content-Type", "application/json"}};

std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

// A real server on a loopback port over a temporary library, with its own work folder (data,
// cache, vector store and model look-up) and user folders.
class AppApi : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work_.path() / "weights");
        database::PoolOptions pool;
        pool.url = db_.url(false);
        auto read_only = database::Connection::open(pool);
        ASSERT_TRUE(read_only) << read_only.error().describe();
        ext_ = std::make_unique<DatabaseConnectionExt>(DatabaseConnectionExt{db_.connection(), *read_only});
        ServerOptions options;
        options.port = 0;
        options.handler_threads = 4;
        options.db = ext_.get();
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
    }

    void TearDown() override {
        if (server_) server_->stop();
    }

    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        return test::request(server_->port(), method, fmt::format("/api/app{}", target),
                             body.empty() ? Headers{} : JSON_TYPE, body);
    }

    json get_json(std::string_view target) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
        return json::parse(reply.body);
    }

    void add_library_folder(const fs::path& path) {
        auto done = db_.connection().execute(
            "INSERT INTO folders (name, path, created_at) VALUES (?, ?, CURRENT_TIMESTAMP)",
            {path.filename().string(), path.string()});
        ASSERT_TRUE(done) << done.error().describe();
    }

    tesvani::test::ScopedEnv no_user_{auth::settings::USERNAME_VARIABLE, std::nullopt};
    tesvani::test::ScopedEnv no_password_{auth::settings::PASSWORD_VARIABLE, std::nullopt};
    tesvani::test::TempDir work_;
    tesvani::test::TempDir home_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "share").string()};
    tesvani::test::TempDatabase db_;
    std::unique_ptr<DatabaseConnectionExt> ext_;
    std::unique_ptr<Server> server_;
};

TEST_F(AppApi, VersionRecordShape) {
    auto v = get_json("/version");
    EXPECT_EQ(keys(v), (std::vector<std::string>{"arch", "build_time", "commit_id", "identifier", "product_name",
                                                 "version", "system", "os_version", "os_name", "docker"}));
    EXPECT_EQ(v["version"], "1.1.16");
    EXPECT_EQ(v["docker"], false);
    const auto& s = v["system"];
    EXPECT_EQ(keys(s), (std::vector<std::string>{"osName", "kernelVersion", "osVersion", "hostname", "distribution",
                                                 "memory", "processor", "totalProcessors", "graphics", "disks",
                                                 "cameras", "nvidia", "vaapi", "model"}));
    EXPECT_EQ(v["os_name"], s["osName"]);
    EXPECT_EQ(v["os_version"], s["osVersion"]);
    EXPECT_TRUE(s["memory"].is_number_unsigned());
    EXPECT_EQ(keys(s["processor"]), (std::vector<std::string>{"frequency", "vendor", "brand"}));
    EXPECT_TRUE(s["processor"]["frequency"].is_number_unsigned());
    EXPECT_TRUE(s["processor"]["brand"].is_string());
    EXPECT_TRUE(s["graphics"].is_array());
    EXPECT_TRUE(s["cameras"].is_array());
    EXPECT_TRUE(s["nvidia"].is_null());
    EXPECT_TRUE(s["vaapi"].is_boolean());
    EXPECT_TRUE(s["model"].is_string() || s["model"].is_null());
    ASSERT_TRUE(s["disks"].is_array());
    for (const auto& disk : s["disks"]) {
        EXPECT_EQ(keys(disk), (std::vector<std::string>{"name", "fs", "storageType", "mountPoint", "available", "size"}));
        EXPECT_TRUE(disk["size"].is_number_unsigned());
        EXPECT_GE(disk["size"].get<std::uint64_t>(), disk["available"].get<std::uint64_t>());
    }
}

TEST_F(AppApi, DiagnosticsRunOnlyWhatIsAsked) {
    auto bare = get_json("/deps");
    EXPECT_EQ(keys(bare), (std::vector<std::string>{"message", "infomap", "current_dir", "ort", "weights", "envs", "help"}));
    EXPECT_TRUE(bare["infomap"].is_null());
    EXPECT_TRUE(bare["ort"].is_null());
    EXPECT_TRUE(bare["weights"].is_null());
    EXPECT_EQ(bare["current_dir"], work_.path().generic_string());
    EXPECT_EQ(bare["help"], "?ort=true&weights=true&infomap=true");
    EXPECT_EQ(get_json("/deps?ort=false&weights=false"), bare);

    for (const char* query : {"ort=yes", "weights=True", "infomap=", "ort=true&ort=false"}) {
        SCOPED_TRACE(query);
        auto reply = call("GET", fmt::format("/deps?{}", query));
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    }

    auto none = get_json("/deps?weights=true")["weights"];
    EXPECT_EQ(none, json({{"image", nullptr}, {"text", nullptr}, {"tokenizer", nullptr}, {"tagger", nullptr}}));
}

TEST_F(AppApi, DiagnosticsFindModelFilesInSearchOrder) {
    // The work folder's weights come before those of the current directory; within a folder the
    // candidates are tried in their order.
    tesvani::test::TempDir current;
    tesvani::test::write_file(work_ / "weights/image_embedding.onnx", "a");
    tesvani::test::write_file(work_ / "weights/siglip_vision_patch16_256_multilingual.onnx", "a");
    tesvani::test::write_file(current / "weights/image_embedding.bin", "b");
    tesvani::test::write_file(current / "weights/text_embedding.onnx", "b");
    tesvani::test::write_file(current / "weights/tokenizer.json", "b");
    const auto previous = fs::current_path();
    fs::current_path(current.path());
    auto weights = get_json("/deps?weights=true")["weights"];
    fs::current_path(previous);
    EXPECT_EQ(weights["image"], (work_.path() / "weights/image_embedding.onnx").generic_string());
    EXPECT_EQ(weights["text"], "weights/text_embedding.onnx");
    EXPECT_EQ(weights["tokenizer"], "weights/tokenizer.json");
    EXPECT_TRUE(weights["tagger"].is_null());
}

TEST_F(AppApi, DiagnosticsNeverShowSecrets) {
    const char* secrets[][2] = {{"SECRET_KEY", "hashing-key-5d1e"},
                                {"TESVANI_TOKEN_SECRET", "token-secret-77aa"},
                                {"TESVANI_CRASH_REPORT_DSN", "https://key-9c3f@crash.example/1"},
                                {"TESVANI_LOGIN_PASSWORD", "login-password-41b0"},
                                {"TESVANI_DATABASE_URL_SHADOW", "sqlite://user:db-pass-0e2d@/x"},
                                {"MY_API_TOKEN", "api-token-c8d2"}};
    std::vector<std::unique_ptr<tesvani::test::ScopedEnv>> planted;
    for (const auto& [name, value] : secrets) planted.push_back(std::make_unique<tesvani::test::ScopedEnv>(name, value));
    tesvani::test::ScopedEnv shown("TESVANI_SIDE_SERVE_BASE_URL", "http://10.0.0.2:10246");

    auto reply = call("GET", "/deps");
    ASSERT_EQ(reply.status, 200);
    for (const auto& [name, value] : secrets) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reply.body.find(value), std::string::npos);
        EXPECT_EQ(reply.body.find(name), std::string::npos);
    }
    auto envs = json::parse(reply.body)["envs"];
    EXPECT_EQ(std::count(envs.begin(), envs.end(), json({"TESVANI_SIDE_SERVE_BASE_URL", "http://10.0.0.2:10246"})), 1);
}

TEST_F(AppApi, SideServerAddresses) {
    const std::pair<std::optional<std::string>, json> cases[] = {
        {std::nullopt, json::array()},
        {"", json::array()},
        {"http://10.0.0.2:10246", {"http://10.0.0.2:10246"}},
        {";;a;;b ; ;", {"a", "b ", " "}},
    };
    for (const auto& [value, urls] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        tesvani::test::ScopedEnv env("TESVANI_SIDE_SERVE_BASE_URL", value);
        EXPECT_EQ(get_json("/sider_serve"), json({{"urls", urls}}));
    }
}

TEST_F(AppApi, ModelProbe) {
    EXPECT_EQ(get_json("/onnxruntime"), json({{"enabled", false}, {"message", "image_embedding is not initialized"}}));

    nn::test::load_runtime();
    fs::copy_file(nn::test::model_path("siglip_vision.onnx"), work_ / "weights/image_embedding.onnx");
    EXPECT_EQ(get_json("/onnxruntime"), json({{"enabled", true}, {"message", "ok"}}));

    // A file that is not a model is reported, not cached: the next request tries again.
    fs::remove(work_ / "weights/image_embedding.onnx");
    tesvani::test::write_file(work_ / "weights/image_embedding.onnx", "not a model");
    auto broken = get_json("/onnxruntime");
    EXPECT_EQ(broken["enabled"], false);
    EXPECT_NE(broken["message"], "ok");
}

TEST_F(AppApi, VectorStoreCountsAndRebuild) {
    auto counts = get_json("/lancedb/status");
    EXPECT_EQ(counts, json({{"message", "ok"}, {"image_embedding", 0}, {"image_feature", 0}, {"face_feature", 0}}));
    EXPECT_EQ(keys(counts), (std::vector<std::string>{"message", "image_embedding", "image_feature", "face_feature"}));

    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(false));
    auto reply = call("POST", "/lancedb/rebuild");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"message":"ok"})");
}

TEST_F(AppApi, UpdateCheckWithoutFeed) {
    EXPECT_EQ(get_json("/upgradeable"), json({{"error", "no update feed configured"}}));
}

TEST_F(AppApi, FirstFolder) {
    tesvani::test::TempDir place;
    fs::create_directories(place / "a");
    fs::create_directories(place / "b");
    tesvani::test::write_file(place / "file.txt", "x");
    fs::create_directory_symlink(place / "b", place / "link");
    const auto p = [&](const char* name) { return (place / name).string(); };

    const std::pair<json, json> cases[] = {
        {{{"paths", {p("missing"), p("file.txt"), p("a"), p("b")}}}, p("a")},
        {{{"paths", json::array()}}, nullptr},
        {{{"paths", {p("missing"), p("file.txt")}}}, nullptr},
        {{{"paths", {p("link"), p("a")}}}, p("link")},
        {{{"paths", {p("a") + "/"}}}, p("a") + "/"},
        {json::array({json::array({p("b")})}), p("b")},
    };
    for (const auto& [body, path] : cases) {
        SCOPED_TRACE(body.dump());
        auto reply = call("POST", "/tauri/first_dir", body.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body), json({{"path", path}}));
    }
    for (const char* body : {R"({})", R"({"paths": null})", R"({"paths": "a"})", R"({"paths": [1]})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/tauri/first_dir", body).status, 422);
    }
    EXPECT_EQ(call("POST", "/tauri/first_dir", R"({"paths": [], "paths": []})").status, 400);
}

TEST_F(AppApi, OpenLogFileNamesTheFile) {
    const auto file = (home_.path() / "share/com.tesvani.app/logs/tesvani.log").string();
    for (const char* body : {"{}", R"({"open_dir": null})", R"({"open_dir": false})"}) {
        SCOPED_TRACE(body);
        auto reply = call("POST", "/tauri/open_log_file", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body), json({{"message", "ok"}, {"file", file}}));
    }
    auto folder = call("POST", "/tauri/open_log_file", R"({"open_dir": true})");
    EXPECT_EQ(json::parse(folder.body), json({{"message", "ok"}, {"file", nullptr}}));
    EXPECT_EQ(call("POST", "/tauri/open_log_file", R"({"open_dir": "yes"})").status, 422);
}

TEST_F(AppApi, OpenRefusesWhatLiesOutsideTheLibrary) {
    tesvani::test::TempDir library;
    tesvani::test::TempDir outside;
    add_library_folder(library.path());
    tesvani::test::write_file(library / "in.jpg", "x");
    tesvani::test::write_file(outside / "out.jpg", "x");
    fs::create_symlink(outside / "out.jpg", library / "escape.jpg");

    const std::pair<std::string, int> cases[] = {
        {(outside / "out.jpg").string(), 403},
        {"file://" + (outside / "out.jpg").string(), 403},
        {(library / "escape.jpg").string(), 403},
        {(library / "../" / outside.path().filename() / "out.jpg").string(), 403},
        {(library / "missing.jpg").string(), 403},
        {"javascript:alert(1)", 403},
        {"smb://host/share", 403},
        {"", 403},
    };
    for (const auto& [uri, status] : cases) {
        SCOPED_TRACE(uri);
        auto reply = call("POST", "/tauri/open", json({{"uri", uri}}).dump());
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_NE(json::parse(reply.body)["message"].get<std::string>().find(uri), std::string::npos);
    }
    for (const char* body : {R"({"location": true})", R"({"uri": "x", "location": "yes"})",
                             R"({"uri": "x", "cli": {"args": []}})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/tauri/open", body).status, 422);
    }
}

}  // namespace
}  // namespace tesvani::server::route::app
