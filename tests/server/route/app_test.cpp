/*
 * Tests the application routes by sending HTTP requests to a real server and comparing status and
 * JSON. AppApi gives each case its own work folder, user folders and database, mostly by way of
 * environment variables that its members set before the server starts. Clipboard adds a clipboard
 * loop on a thread; Desktop makes a recording script the default application, so that a launched
 * program can be observed through a FIFO. The last test lets the exit route end a forked child and
 * then reads the child's database. JSON here keeps its key order, so comparing objects compares
 * the order of their fields too.
 */
#include "server/route/app/desktop.h"
#include "server/route/app/info.h"

#include "config/config.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/items/kv.h"
#include "mcp_server/run.h"
#include "native_bridge/clipboard.h"
#include "nn/builtin_models.h"
#include "nn/model_registry.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/server.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"
#include "utils/resource.h"
#include "vector/image_embedding.h"

#include "nn/model_fixtures.h"
#include "server/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::server::route::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers JSON_TYPE{{"Content-Type", "application/json"}};

// Lists the keys in the order they were sent; comparing the list catches a field that is missing,
// extra or moved.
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
        // The vector store is process-wide and stays open on the work folder of the case that
        // opened it: each case opens it, if at all, in its own.
        vector::image_embedding::close();
        // Cases put model files here, and copy_file needs the folder to exist.
        fs::create_directories(work_.path() / "weights");
        database::PoolOptions pool;
        pool.url = db_.url(false);
        auto read_only = database::Connection::open(pool);
        ASSERT_TRUE(read_only) << read_only.error().describe();
        ext_ = std::make_unique<DatabaseConnectionExt>(DatabaseConnectionExt{db_.connection(), *read_only});
        ServerOptions options;
        // The system picks a free port, which call reads back from the server.
        options.port = 0;
        options.handler_threads = 4;
        // The server gets a pointer, not ownership; ext_ is declared before server_ and so
        // outlives it.
        options.db = ext_.get();
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
    }

    void TearDown() override {
        // Null when an assertion, or the skip in Clipboard, ended SetUp before the server started.
        if (server_) server_->stop();
        // Closed after the server has stopped, so that no request is still using the store, and
        // before work_ is destroyed along with its files.
        vector::image_embedding::close();
    }

    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        // An empty body goes out without a content type, as in the rebuild request.
        return test::request(server_->port(), method, fmt::format("/api/app{}", target),
                             body.empty() ? Headers{} : JSON_TYPE, body);
    }

    json get_json(std::string_view target) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
        // Parsing throws on a body that is not JSON, which ends the test as failed.
        return json::parse(reply.body);
    }

    // Registers a folder as part of the library; the open route then accepts the files under it.
    // The row's name is the last component of the path.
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
    // Takes its value from work_, and data_home_ below takes its from home_, so both folders must
    // stay declared first.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "share").string()};
    tesvani::test::TempDatabase db_;
    std::unique_ptr<DatabaseConnectionExt> ext_;
    std::unique_ptr<Server> server_;
};

// Most values depend on the machine, so this checks names, order and types, and how fields relate
// to each other.
TEST_F(AppApi, VersionRecordShape) {
    auto v = get_json("/version");
    EXPECT_EQ(keys(v), (std::vector<std::string>{"arch", "build_time", "commit_id", "identifier", "product_name",
                                                 "version", "system", "os_version", "os_name", "docker"}));
    // Pinned to the literal, so the expectation has to change together with the program's version.
    EXPECT_EQ(v["version"], "1.1.16");
    EXPECT_EQ(v["docker"], false);
    const auto& s = v["system"];
    EXPECT_EQ(keys(s), (std::vector<std::string>{"osName", "kernelVersion", "osVersion", "hostname", "distribution",
                                                 "memory", "processor", "totalProcessors", "graphics", "disks",
                                                 "cameras", "nvidia", "vaapi", "model"}));
    // The two top-level fields repeat what the nested system record says and must agree with it.
    EXPECT_EQ(v["os_name"], s["osName"]);
    EXPECT_EQ(v["os_version"], s["osVersion"]);
    // The parser gives this type to whole numbers without a sign, so a negative or fractional size
    // fails.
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
    // A machine that reports no disks passes, since the loop then has nothing to check.
    for (const auto& disk : s["disks"]) {
        EXPECT_EQ(keys(disk), (std::vector<std::string>{"name", "fs", "storageType", "mountPoint", "available", "size"}));
        EXPECT_TRUE(disk["size"].is_number_unsigned());
        EXPECT_GE(disk["size"].get<std::uint64_t>(), disk["available"].get<std::uint64_t>());
    }
}

TEST_F(AppApi, DiagnosticsRunOnlyWhatIsAsked) {
    auto bare = get_json("/deps");
    EXPECT_EQ(keys(bare), (std::vector<std::string>{"message", "infomap", "current_dir", "ort", "weights", "models",
                                                    "models_folder", "mcp", "envs", "help"}));
    // The costly sections keep their keys but stay null until the query asks for them.
    EXPECT_TRUE(bare["infomap"].is_null());
    EXPECT_TRUE(bare["ort"].is_null());
    EXPECT_TRUE(bare["weights"].is_null());
    // This is the folder from TESVANI_WORK_DIR, not the directory the test process runs in.
    EXPECT_EQ(bare["current_dir"], work_.path().generic_string());
    EXPECT_EQ(bare["help"], "?ort=true&weights=true&infomap=true");
    // An explicit false must give the same reply, field for field, as leaving the flag out.
    EXPECT_EQ(get_json("/deps?ort=false&weights=false"), bare);

    // Accepted spellings are lower-case true and false. Another word, another case, an empty value
    // and a repeated key are each refused.
    for (const char* query : {"ort=yes", "weights=True", "infomap=", "ort=true&ort=false"}) {
        SCOPED_TRACE(query);
        auto reply = call("GET", fmt::format("/deps?{}", query));
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    }

    auto none = get_json("/deps?weights=true")["weights"];
    // With no files about, the four keys are still present, each null.
    EXPECT_EQ(none, json({{"image", nullptr}, {"text", nullptr}, {"tokenizer", nullptr}, {"tagger", nullptr}}));
}

TEST_F(AppApi, DiagnosticsFindModelFilesInSearchOrder) {
    // The work folder's weights come before those of the current directory; within a folder the
    // candidates are tried in their order.
    tesvani::test::TempDir current;
    // Two candidates for the image model lie in the same folder, and the current directory holds a
    // third; the first name in the first folder has to win.
    tesvani::test::write_file(work_ / "weights/image_embedding.onnx", "a");
    tesvani::test::write_file(work_ / "weights/siglip_vision_patch16_256_multilingual.onnx", "a");
    tesvani::test::write_file(current / "weights/image_embedding.bin", "b");
    tesvani::test::write_file(current / "weights/text_embedding.onnx", "b");
    tesvani::test::write_file(current / "weights/tokenizer.json", "b");
    // The current directory belongs to the whole process, and so to the server inside it. It is
    // changed for the one request and put back before the checks.
    const auto previous = fs::current_path();
    fs::current_path(current.path());
    auto weights = get_json("/deps?weights=true")["weights"];
    fs::current_path(previous);
    // A hit in the work folder is reported as a full path, one in the current directory as a
    // relative path.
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
    // Holding the guards by pointer means that a growing vector moves pointers and not the guards
    // themselves, whose destructors put the environment back.
    std::vector<std::unique_ptr<tesvani::test::ScopedEnv>> planted;
    for (const auto& [name, value] : secrets) planted.push_back(std::make_unique<tesvani::test::ScopedEnv>(name, value));
    // What the program itself sets is shown: the address list and the once-per-run resume mark.
    const std::pair<const char*, const char*> shown[] = {{"TESVANI_SIDE_SERVE_BASE_URL", "http://10.0.0.2:10246"},
                                                         {"TESVANI_AUTO_RESUME_INDEX", "true"},
                                                         {"_TEMP_INNER_INITED_", "true"}};
    for (const auto& [name, value] : shown) planted.push_back(std::make_unique<tesvani::test::ScopedEnv>(name, value));

    // Uses call, since the raw text is searched: a secret must not turn up in any field, not just
    // in envs.
    auto reply = call("GET", "/deps");
    ASSERT_EQ(reply.status, 200);
    for (const auto& [name, value] : secrets) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reply.body.find(value), std::string::npos);
        // Even the name of a secret variable is kept out of the reply.
        EXPECT_EQ(reply.body.find(name), std::string::npos);
    }
    auto envs = json::parse(reply.body)["envs"];
    for (const auto& [name, value] : shown) {
        SCOPED_TRACE(name);
        // Two strings in braces make a JSON array, so each entry is a [name, value] pair; it must
        // be listed exactly once.
        EXPECT_EQ(std::count(envs.begin(), envs.end(), json({name, value})), 1);
    }
}

// Another user holding the MCP port first leaves the program without its tools: the diagnostics
// (which the interface reads) say so and name that user, not only a line on standard error.
TEST_F(AppApi, DiagnosticsSayWhoHoldsTheToolServersPort) {
    // The tool server's status is process-wide. A destructor clears it even when an ASSERT leaves
    // the test early, and being declared first it runs after the listening server below is gone.
    struct ResetStatus {
        ~ResetStatus() { mcp_server::reset_status(); }
    } reset;
    // Before a start is tried, the status shows the default address with neither error nor holder.
    EXPECT_EQ(get_json("/deps")["mcp"], json({{"address", "127.0.0.1:10246"}, {"listening", false},
                                              {"error", nullptr}, {"holder_uid", nullptr}}));

    // The test's own user is always tried. Holding a port as somebody else takes root, so the
    // second holder is added only then.
    std::vector<uid_t> holders = {::geteuid()};
    if (::geteuid() == 0) holders.push_back(test::NOBODY);
    for (uid_t holder : holders) {
        SCOPED_TRACE(holder);
        test::TakenPortOfUser taken(holder);
        ASSERT_NE(taken.port(), 0);
        // A taken port makes run return null; the reason is left in the status that the next
        // request reads.
        EXPECT_EQ(mcp_server::run(taken.port()), nullptr);
        auto mcp = get_json("/deps")["mcp"];
        EXPECT_EQ(mcp["address"], fmt::format("127.0.0.1:{}", taken.port()));
        EXPECT_EQ(mcp["listening"], false);
        // Each failed run replaces the earlier status, so the second round must name the second
        // holder.
        EXPECT_EQ(mcp["holder_uid"], holder);
        ASSERT_TRUE(mcp["error"].is_string());
        EXPECT_NE(mcp["error"].get<std::string>().find(fmt::format("held by uid {}", holder)), std::string::npos) << mcp;
    }

    // A successful start clears the error and holder left by the failures above, and the address
    // shows the port actually chosen for 0.
    auto listening = mcp_server::run(0);
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(get_json("/deps")["mcp"], json({{"address", fmt::format("127.0.0.1:{}", listening->port())},
                                              {"listening", true}, {"error", nullptr}, {"holder_uid", nullptr}}));
}

TEST_F(AppApi, SideServerAddresses) {
    // The value is split at semicolons and empty pieces are dropped, but blanks are kept: ";;a;;b
    // ; ;" gives "a", "b " and " ". An unset variable and an empty one both give an empty list.
    const std::pair<std::optional<std::string>, json> cases[] = {
        {std::nullopt, json::array()},
        {"", json::array()},
        {"http://10.0.0.2:10246", {"http://10.0.0.2:10246"}},
        {";;a;;b ; ;", {"a", "b ", " "}},
    };
    for (const auto& [value, urls] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // Set while the server is already running, so the route has to read the variable at each
        // request.
        tesvani::test::ScopedEnv env("TESVANI_SIDE_SERVE_BASE_URL", value);
        EXPECT_EQ(get_json("/sider_serve"), json({{"urls", urls}}));
    }
}

// The diagnostics' entry of one model.
json model_entry(const json& deps, std::string_view id) {
    for (const auto& model : deps["models"]) {
        if (model["id"] == id) return model;
    }
    // The failure is recorded and the caller runs on with an empty object, where a look-up by key
    // gives null.
    ADD_FAILURE() << "no model " << id;
    return json::object();
}

TEST_F(AppApi, ModelProbeAndTheModelListFollowTheFiles) {
    // The registry keeps loaded models for the whole process; it is reset at the start and end so
    // that no case sees another's state.
    nn::model_registry::reset();
    const std::string folder = (work_.path() / "weights").generic_string();
    auto missing = get_json("/onnxruntime");
    EXPECT_EQ(missing["enabled"], false);
    EXPECT_EQ(missing["message"], "Search by meaning needs the image embedding model (image_embedding.onnx), which is "
                                  "not installed: put it in " + folder);
    auto deps = get_json("/deps");
    EXPECT_EQ(deps["models_folder"], folder);
    // The reply has one entry for each model the registry knows, whether or not its file is there.
    ASSERT_EQ(deps["models"].size(), nn::model_registry::all().size());
    auto image = model_entry(deps, "image_embedding");
    EXPECT_EQ(image["present"], false);
    EXPECT_EQ(image["file"], "image_embedding.onnx");
    // Taken from the table of candidate names itself, so adding a name does not need a change
    // here.
    EXPECT_EQ(image["files"], json(std::vector<std::string>(utils::resource::IMAGE_EMBEDDING_NAMES.begin(),
                                                            utils::resource::IMAGE_EMBEDDING_NAMES.end())));
    EXPECT_EQ(image["folders"][0], folder);
    // "load" is separate from "present": it tells what happened when loading was tried, and
    // nothing has tried yet.
    EXPECT_EQ(image["load"], "not_loaded");
    // The text recogniser is compiled in.
    EXPECT_EQ(model_entry(deps, "text_recognition")["present"], true);

    nn::test::load_runtime();
    fs::copy_file(nn::test::model_path("siglip_vision.onnx"), work_ / "weights/image_embedding.onnx");
    // The probe really loads the model, which is why the entry checked next has moved on to
    // "loaded".
    EXPECT_EQ(get_json("/onnxruntime"), json({{"enabled", true}, {"message", "ok"}}));
    image = model_entry(get_json("/deps"), "image_embedding");
    EXPECT_EQ(image["present"], true);
    EXPECT_EQ(image["path"], folder + "/image_embedding.onnx");
    EXPECT_EQ(image["load"], "loaded");

    // A file that is not a model is reported, not cached: the next request tries again.
    fs::remove(work_ / "weights/image_embedding.onnx");
    // The path stays the same while the content changes. A probe that went by the path alone would
    // still answer "ok" from the model loaded before.
    tesvani::test::write_file(work_ / "weights/image_embedding.onnx", "not a model");
    auto broken = get_json("/onnxruntime");
    EXPECT_EQ(broken["enabled"], false);
    EXPECT_NE(broken["message"], "ok");
    image = model_entry(get_json("/deps"), "image_embedding");
    // "present" says that a file is there, not that it can be used, so it stays true beside a
    // failed load.
    EXPECT_EQ(image["present"], true);
    EXPECT_EQ(image["load"], "failed");
    EXPECT_FALSE(image["load_error"].get<std::string>().empty());
    nn::model_registry::reset();
}

// The face detector's entry says which detector is used: the named one when its file is there,
// else the light one the program carries; with neither it is missing under the named one's file.
TEST_F(AppApi, TheModelListSaysWhichFaceDetectorIsInUse) {
    nn::model_registry::reset();
    const std::string folder = (work_.path() / "weights").generic_string();
    auto detector = model_entry(get_json("/deps"), "face_detector");
    // The expectations below rest on compiled-in weights, so a build without them stops here with
    // the reason.
    ASSERT_TRUE(nn::builtin_models::embedded(nn::builtin_models::BuiltinModel::LightFaceDetector).has_value())
        << "the build did not compile in third_party/face-models/fr_detect.onnx";
    EXPECT_EQ(detector["present"], true);
    EXPECT_EQ(detector["built_in"], true);
    EXPECT_EQ(detector["in_use"], "fr_detect.onnx");
    // "file" keeps naming the preferred detector even while "in_use" shows the light one.
    EXPECT_EQ(detector["file"], "yolov8n_face.onnx");
    // The candidates are listed in order of preference, the named detector first.
    EXPECT_EQ(detector["files"], json({"yolov8n_face.onnx", "fr_detect.onnx"}));

    // A light detector's file of the user's own replaces the compiled-in one; the named
    // detector wins over both.
    fs::copy_file(nn::test::model_path("yolov8n_face.onnx"), work_ / "weights/fr_detect.onnx");
    detector = model_entry(get_json("/deps"), "face_detector");
    EXPECT_EQ(detector["path"], folder + "/fr_detect.onnx");
    EXPECT_EQ(detector["in_use"], "fr_detect.onnx");
    // Both files are copies of one test model, so the entry can tell them apart only by name.
    fs::copy_file(nn::test::model_path("yolov8n_face.onnx"), work_ / "weights/yolov8n_face.onnx");
    detector = model_entry(get_json("/deps"), "face_detector");
    EXPECT_EQ(detector["path"], folder + "/yolov8n_face.onnx");
    EXPECT_EQ(detector["in_use"], "yolov8n_face.onnx");

    fs::remove(work_ / "weights/yolov8n_face.onnx");
    fs::remove(work_ / "weights/fr_detect.onnx");
    // With both files removed and the compiled-in weights hidden, no source of a detector is left.
    nn::builtin_models::hide_compiled_in({nn::builtin_models::BuiltinModel::LightFaceDetector});
    detector = model_entry(get_json("/deps"), "face_detector");
    // The hiding is process-wide, so it is undone right after the request, ahead of the checks.
    nn::builtin_models::reset();
    EXPECT_EQ(detector["present"], false);
    EXPECT_EQ(detector["in_use"], nullptr);
    nn::model_registry::reset();
}

TEST_F(AppApi, VectorStoreCountsAndRebuild) {
    auto counts = get_json("/lancedb/status");
    // A fresh work folder has an empty store, which counts as zero rows and not as an error.
    EXPECT_EQ(counts, json({{"message", "ok"}, {"image_embedding", 0}, {"image_feature", 0}, {"face_feature", 0}}));
    EXPECT_EQ(keys(counts), (std::vector<std::string>{"message", "image_embedding", "image_feature", "face_feature"}));

    // Whatever opens the library by this variable during the rebuild gets the test's database and
    // not the user's.
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(false));
    auto reply = call("POST", "/lancedb/rebuild");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"message":"ok"})");
}

TEST_F(AppApi, UpdateCheckWithoutFeed) {
    // Having no feed is an ordinary 200 reply with an error field; get_json would fail on another
    // status.
    EXPECT_EQ(get_json("/upgradeable"), json({{"error", "no update feed configured"}}));
}

TEST_F(AppApi, FirstFolder) {
    tesvani::test::TempDir place;
    fs::create_directories(place / "a");
    fs::create_directories(place / "b");
    tesvani::test::write_file(place / "file.txt", "x");
    fs::create_directory_symlink(place / "b", place / "link");
    const auto p = [&](const char* name) { return (place / name).string(); };

    // The first path that is a folder wins; missing paths and plain files are passed over, and a
    // link to a folder counts. The answer repeats the path as sent, so "a/" keeps its slash and
    // the link is not resolved. The last case sends the fields by position in an array instead of
    // by name.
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
    // Valid JSON of the wrong shape: the list is absent, null, a string, or holds a number.
    for (const char* body : {R"({})", R"({"paths": null})", R"({"paths": "a"})", R"({"paths": [1]})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/tauri/first_dir", body).status, 422);
    }
    // A repeated key is refused as a malformed body, with 400 instead of the 422 for wrong types.
    EXPECT_EQ(call("POST", "/tauri/first_dir", R"({"paths": [], "paths": []})").status, 400);
}

TEST_F(AppApi, OpenLogFileNamesTheFile) {
    // Follows from XDG_DATA_HOME, which the fixture points into home_. The case does not create
    // the file, and the route names it all the same.
    const auto file = (home_.path() / "share/com.tesvani.app/logs/tesvani.log").string();
    // Leaving the flag out, null and false all mean the file itself.
    for (const char* body : {"{}", R"({"open_dir": null})", R"({"open_dir": false})"}) {
        SCOPED_TRACE(body);
        auto reply = call("POST", "/tauri/open_log_file", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(json::parse(reply.body), json({{"message", "ok"}, {"file", file}}));
    }
    // When the folder is asked for, the reply names no file.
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
    // The link lies inside the library but its target does not, so a check of the path's text
    // alone would let it through.
    fs::create_symlink(outside / "out.jpg", library / "escape.jpg");

    // Covers the ways out of the library: a plain path, a file URL, a link, a path with "..", and
    // schemes other than web links. A missing file inside the library gets the same 403.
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
        // The refusal repeats the address as it was sent, not a resolved form of it.
        EXPECT_NE(json::parse(reply.body)["message"].get<std::string>().find(uri), std::string::npos);
    }
    // These fail on shape before the library matters: no uri, a location that is not a boolean,
    // and a cli without its cmd.
    for (const char* body : {R"({"location": true})", R"({"uri": "x", "location": "yes"})",
                             R"({"uri": "x", "cli": {"args": []}})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/tauri/open", body).status, 422);
    }
}

// This fixture starts no clipboard loop, unlike Clipboard below, so valid text cannot be delivered
// and the reply is a 500.
TEST_F(AppApi, CopyWithoutClipboardSaysSo) {
    auto reply = call("POST", "/tauri/copy", R"({"content": "text"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body), json({{"message", "clipboard unavailable"}, {"from", "server"}}));
    // A body of the wrong shape is a 422 even though there is no clipboard to write to.
    for (const char* body : {R"({})", R"({"content": 1})", R"({"content": "a", "image": "yes"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/tauri/copy", body).status, 422);
    }
}

// The clipboard served by a toolkit loop on a thread of the test, read back with xclip.
class Clipboard : public AppApi {
protected:
    void SetUp() override {
        // Skips before the base class starts anything; TearDown still runs and finds a null server
        // and an empty thread.
        if (!utils::env::get("DISPLAY")) GTEST_SKIP() << "no display";
        AppApi::SetUp();
        std::promise<void> ready;
        auto served = ready.get_future();
        // The loop runs until the thread's stop token fires. SetUp waits for the callback, so that
        // no case copies before the loop is serving.
        loop_ = std::jthread([&ready](std::stop_token stop) {
            auto ran = native_bridge::clipboard::run_own_loop(stop, [&ready] { ready.set_value(); });
            // A loop that could not run releases the wait too, instead of holding SetUp until the
            // deadline.
            if (!ran) ready.set_value();
        });
        ASSERT_EQ(served.wait_for(test::DEADLINE), std::future_status::ready);
    }

    void TearDown() override {
        // The server goes first, so no copy request is under way when the loop ends.
        AppApi::TearDown();
        // Assigning an empty jthread asks the old thread to stop and then joins it.
        loop_ = {};
    }

    // The clipboard's content of `target` as another program reads it.
    static std::string paste(const std::string& target) {
        std::string out;
        // The target goes into the shell command between single quotes, so it must not contain
        // one; the cases pass fixed names. Errors are dropped, and content that cannot be read
        // comes back as an empty string.
        FILE* pipe = ::popen(("xclip -selection clipboard -o -t '" + target + "' 2>/dev/null").c_str(), "r");
        if (!pipe) return out;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }

    std::jthread loop_;
};

TEST_F(Clipboard, CopiesTextPicturesAndFiles) {
    tesvani::test::init_images();
    tesvani::test::TempDir files;
    const auto png = tesvani::test::write_bytes(
        files, "pic.png", tesvani::test::encode(tesvani::test::gradient(8, 6, image_ops::PixelLayout::Rgb8), ".png"));
    const auto broken = files / "broken.png";
    tesvani::test::write_file(broken, "not a picture");
    const auto uri = [](const fs::path& path) { return "file://" + path.string(); };

    struct Case {
        const char* name;
        json body;
        std::string target;
        std::string expected;  // a prefix for pictures
    };
    // "image" decides what the content means: absent or null copies it as text, true copies the
    // picture it names, false copies the file. A file that does not decode as a picture is copied
    // as a file instead. The last case gives the same fields by position.
    const Case cases[] = {
        {"text", {{"content", png.string()}}, "UTF8_STRING", png.string()},
        {"text, image null", {{"content", "héllo wörld"}, {"image", nullptr}}, "UTF8_STRING", "héllo wörld"},
        {"picture", {{"content", png.string()}, {"image", true}}, "image/png", "\x89PNG"},
        {"undecodable picture", {{"content", broken.string()}, {"image", true}}, "text/uri-list", uri(broken)},
        {"file", {{"content", png.string()}, {"image", false}}, "text/uri-list", uri(png)},
        {"file, array form", json::array({png.string(), false}), "x-special/gnome-copied-files", "copy\n" + uri(png)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call("POST", "/tauri/copy", c.body.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, R"({"message":"ok"})");
        auto pasted = paste(c.target);
        // A prefix is enough for a picture: the PNG signature shows the format without pinning the
        // encoder's bytes.
        EXPECT_TRUE(pasted.starts_with(c.expected)) << pasted;
    }
}

// A program that writes its arguments, one per line, into a FIFO, and is made the desktop's
// default application for files, folders and web links under private XDG folders (real GIO).
// GLib reads the XDG folders once per process and GIO keeps what it found there, so each of
// these cases needs a fresh process: one where nothing opened a file through GIO before.
class Desktop : public AppApi {
protected:
    void SetUp() override {
        AppApi::SetUp();
        fifo_ = work_ / "record.fifo";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        recorder_ = work_ / "record.sh";
        // Opening a FIFO for writing waits for a reader, so a run that starts before next_record
        // opens its end is held back and not lost.
        tesvani::test::write_file(recorder_, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\n", fifo_.string()));
        // Without the execute permission neither the desktop entry nor the configured opener could
        // start the script.
        fs::permissions(recorder_, fs::perms::owner_all);
        // Placed under XDG_DATA_HOME, where GIO looks for applications. %u hands over a single
        // file or link as one argument.
        tesvani::test::write_file(home_ / "share/applications/recorder.desktop",
                                  fmt::format("[Desktop Entry]\nType=Application\nName=Recorder\nExec={} %u\n"
                                              "MimeType={};\n",
                                              recorder_.string(), MIME_TYPES));
        // The entry only says what the recorder can open; this list makes it the default for each
        // of those types.
        std::string defaults = "[Default Applications]\n";
        for (auto type : split(MIME_TYPES)) defaults += type + "=recorder.desktop\n";
        tesvani::test::write_file(home_ / "config/mimeapps.list", defaults);
        add_library_folder(library_.path());
    }

    static std::vector<std::string> split(std::string_view text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find(';', start);
            if (end == std::string_view::npos) end = text.size();
            out.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    // What the recorder wrote on its next run; fails the test after the deadline.
    std::vector<std::string> next_record() {
        // Without O_NONBLOCK the open itself would wait for a writer, and a recorder that did not
        // run would hang the test beyond its deadline.
        int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + test::DEADLINE;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            // A wait that times out or is interrupted goes back to the loop condition, so the
            // deadline is looked at about once a second.
            if (::poll(&wait, 1, 1000) <= 0) continue;
            char buffer[4096];
            // Reading 0 bytes can also mean that no writer has come yet. Together with POLLHUP it
            // means that one was there and has closed, which ends the record.
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 && (wait.revents & POLLHUP)) ended = true;
        }
        ::close(fd);
        EXPECT_TRUE(ended) << "the recorder did not run";
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // The script ends each argument with a newline, so "--flag\n/a b.jpg\n" becomes two
            // entries and the blank does not split the second.
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    HttpReply open(const json& body) { return call("POST", "/tauri/open", body.dump()); }

    // Feeds both the desktop entry and the list of defaults, which must name the same types.
    static constexpr std::string_view MIME_TYPES =
        "image/jpeg;text/plain;application/octet-stream;inode/directory;x-scheme-handler/http;"
        "x-scheme-handler/https";
    tesvani::test::TempDir library_;
    fs::path fifo_;
    fs::path recorder_;
    // Set as a member, so it is in force before SetUp writes the list of defaults and before GIO
    // first looks for it.
    tesvani::test::ScopedEnv config_home_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
};

TEST_F(Desktop, DefaultApplicationOpensLibraryFilesAndWebLinks) {
    tesvani::test::write_file(library_ / "in.jpg", "x");
    const auto file = fs::canonical(library_ / "in.jpg");

    // Refused requests start nothing: the first run recorded is the allowed one that follows.
    EXPECT_EQ(open({{"uri", (work_ / "../outside.jpg").string()}}).status, 403);
    // A null cli counts as none, so the default application is used.
    ASSERT_EQ(open({{"uri", (library_ / "in.jpg").string()}, {"cli", nullptr}}).status, 200);
    auto record = next_record();
    ASSERT_EQ(record.size(), 1u);
    // Checks the ends of the path and not the whole, as the argument may come as a path or as a
    // file URL.
    EXPECT_TRUE(record[0].ends_with(file.filename().string())) << record[0];
    EXPECT_NE(record[0].find(file.parent_path().filename().string()), std::string::npos) << record[0];

    // With location set, the folder that holds the file is opened in its place.
    ASSERT_EQ(open({{"uri", (library_ / "in.jpg").string()}, {"location", true}}).status, 200);
    record = next_record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_TRUE(record[0].ends_with(file.parent_path().filename().string())) << record[0];

    ASSERT_EQ(open({{"uri", "https://example.org/a?b=c"}}).status, 200);
    // A web link is outside the library check and arrives unchanged, query included.
    EXPECT_EQ(next_record(), std::vector<std::string>{"https://example.org/a?b=c"});
}

TEST_F(Desktop, ConfiguredOpenersOnly) {
    // The blank shows that the path reaches the program as one argument and is not split as a
    // shell would split it.
    tesvani::test::write_file(library_ / "with blank.jpg", "x");
    const auto uri = (library_ / "with blank.jpg").string();
    auto config = config::Config::defaults();
    config.opener = std::vector<config::OpenerConfig>{};
    config::OpenerConfig bare;
    bare.path = recorder_.string();
    bare.name = "bare";
    config.opener->push_back(bare);
    // Shares the program with the first opener and differs in its arguments, so a request has to
    // match on both.
    config::OpenerConfig flagged = bare;
    flagged.args = std::vector<std::string>{"--flag"};
    config.opener->push_back(flagged);
    config::OpenerConfig removed = bare;
    // Nothing exists at this path: the opener is allowed by the configuration but cannot be
    // started.
    removed.path = (work_ / "removed-program").string();
    config.opener->push_back(removed);
    // The configuration is process-wide, so the running server sees it at once; the defaults are
    // put back at the end.
    config::Config::apply(config);

    struct Case {
        const char* name;
        json cli;
        int status;
        std::vector<std::string> record;
    };
    // A request must match a configured opener in program and arguments, and the file is appended
    // last. Absent, null and empty arguments all match the bare opener. What is not configured
    // gives 403, while a configured program that fails to start gives 500.
    const Case cases[] = {
        {"args absent", {{"cmd", recorder_.string()}}, 200, {uri}},
        {"args null", {{"cmd", recorder_.string()}, {"args", nullptr}}, 200, {uri}},
        {"args empty", {{"cmd", recorder_.string()}, {"args", json::array()}}, 200, {uri}},
        {"array form", json::array({recorder_.string(), {"--flag"}}), 200, {"--flag", uri}},
        {"other args", {{"cmd", recorder_.string()}, {"args", {"--other"}}}, 403, {}},
        {"other program", {{"cmd", "/bin/sh"}, {"args", {"-c", "id"}}}, 403, {}},
        {"removed program", {{"cmd", (work_ / "removed-program").string()}}, 500, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = open({{"uri", uri}, {"cli", c.cli}});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The record is read only when a run is expected; otherwise next_record would wait for the
        // whole deadline and then fail.
        if (c.status == 200) {
            EXPECT_EQ(next_record(), c.record);
        }
        if (c.status == 500) {
            EXPECT_NE(reply.body.find("No such file or directory"), std::string::npos) << reply.body;
        }
    }
    // A configured program still may not open a file outside the library.
    EXPECT_EQ(open({{"uri", (work_ / "record.sh").string() + "x"}, {"cli", {{"cmd", recorder_.string()}}}}).status, 403);
    // Puts the process-wide configuration back, so that later cases do not inherit these openers.
    config::Config::apply(config::Config::defaults());
}

// Opens the library, stores a row, and asks the server to exit; returning means it did not.
[[noreturn]] void exit_through_the_route() {
    auto pool = database::init();
    // A failed step aborts, and death by signal cannot be taken for the exit code 0 that the test
    // expects.
    if (!pool) std::abort();
    // Written just before the exit, so a row lost in shutting down would show when the parent
    // reads it back.
    if (!database::items::kv::set("kept", nlohmann::json("row"))) std::abort();
    auto read_only = database::readonly();
    if (!read_only) std::abort();
    // May live on the stack: this function does not return, so the server cannot outlast it.
    DatabaseConnectionExt ext{*pool, *read_only};
    ServerOptions options;
    options.port = 0;
    options.db = &ext;
    auto server = Server::start(options);
    if (!server) std::abort();
    // Client and server share this process, so a working exit ends it while the request is still
    // waiting.
    auto reply = test::request((*server)->port(), "POST", "/api/app/tauri/exit");
    // Only reached when the process did not end.
    std::fprintf(stderr, "answered %d\n", reply.status);
    std::abort();
}

TEST(AppExit, EndsWithCodeZeroAndKeepsRows) {
    // The fast style forks at the EXPECT_EXIT line, so the child keeps this work folder and
    // environment. The re-executing style would run the test from its start in the child and set
    // these up afresh.
    testing::FLAGS_gtest_death_test_style = "fast";
    tesvani::test::TempDir work;
    // Set before the fork, so that child and parent use the same work folder.
    tesvani::test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    tesvani::test::ScopedEnv no_user(auth::settings::USERNAME_VARIABLE, std::nullopt);
    tesvani::test::ScopedEnv no_password(auth::settings::PASSWORD_VARIABLE, std::nullopt);
    // The child must end with code 0; the empty pattern accepts whatever it printed.
    EXPECT_EXIT(exit_through_the_route(), testing::ExitedWithCode(0), "");
    // The parent first opens the library after the child is gone, so the row it finds was really
    // stored on disk.
    auto read_only = database::readonly();
    ASSERT_TRUE(read_only) << read_only.error().describe();
    auto value = database::items::kv::get_with_conn("kept", *read_only);
    ASSERT_TRUE(value) << value.error().describe();
    EXPECT_EQ(*value, nlohmann::json("row"));
}

}  // namespace
}  // namespace tesvani::server::route::app
