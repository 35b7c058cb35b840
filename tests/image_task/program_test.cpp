// The indexing as the running program does it: killed at any moment, and over HTTP.
#include "database/connection.h"
#include "database/database.h"
#include "image_task/program.h"
#include "nn/model_fixtures.h"
#include "support/bomb_files.h"
#include "support/image_fixtures.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"

#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace tesvani::image_task {
namespace {

namespace fs = std::filesystem;

// A library database with one folder and an interrupted pass, closed again for the program.
void prepare_library(const fs::path& db, const fs::path& photos, const std::optional<std::string>& config = {}) {
    auto pool = database::open_library("sqlite://" + db.string());
    ASSERT_TRUE(pool) << pool.error().describe();
    ASSERT_TRUE(pool->execute("INSERT INTO folders (name, path, created_at) VALUES ('photos', ?, "
                              "'2024-01-01T00:00:00Z')",
                              {photos.generic_string()}));
    ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, status, created_at) VALUES ('task_tracking', 'true', 0, "
                              "'2024-01-01T00:00:00Z')"));
    if (config) {
        ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, status, created_at) VALUES ('config', ?, 0, "
                                  "'2024-01-01T00:00:00Z')",
                                  {*config}));
    }
    ASSERT_TRUE(pool->close());
}

void photo(const fs::path& path, int shade, bool with_exif) {
    auto image = test::gradient(240, 180, image_ops::PixelLayout::Rgb8);
    // Two patterns, so that every shade below 65536 gives other content.
    for (std::size_t i = 0; i < image.data.size(); i += 31) image.data[i] ^= static_cast<std::uint8_t>(shade & 0xFF);
    for (std::size_t i = 0; i < image.data.size(); i += 37) image.data[i] ^= static_cast<std::uint8_t>((shade >> 8) + 1);
    fs::create_directories(path.parent_path());
    auto bytes = test::encode(image, ".jpg");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    if (!with_exif) return;
    auto file = Exiv2::ImageFactory::open(path.string());
    file->readMetadata();
    file->exifData()["Exif.Image.Make"] = "Canon";
    file->exifData()["Exif.Image.Model"] = "EOS R5";
    file->exifData()["Exif.Photo.DateTimeOriginal"] = "2021:07:04 18:30:00";
    file->exifData()["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    file->exifData()["Exif.GPSInfo.GPSLatitude"] = "39/1 54/1 2717/100";
    file->exifData()["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    file->exifData()["Exif.GPSInfo.GPSLongitude"] = "116/1 23/1 2911/100";
    file->writeMetadata();
}

std::optional<database::Connection> read_only(const fs::path& db) {
    auto pool = database::Connection::open(database::read_only_options("sqlite://" + db.string() + "?mode=ro"));
    if (!pool) return std::nullopt;
    return std::move(*pool);
}

std::set<std::string> paths_in(const fs::path& db) {
    std::set<std::string> paths;
    auto pool = read_only(db);
    if (!pool) return paths;
    if (auto rows = pool->query("SELECT path FROM images")) {
        for (const auto& row : *rows) paths.insert(*row.at(0).text());
    }
    (void)pool->close();
    return paths;
}

std::string value_of(const fs::path& db, const std::string& sql) {
    auto pool = read_only(db);
    if (!pool) return "<no database>";
    auto value = pool->query_value(sql);
    (void)pool->close();
    if (!value || !*value) return "<none>";
    if ((*value)->text()) return *(*value)->text();
    return std::to_string((*value)->integer().value_or(-1));
}

TEST(IndexingProgram, SurvivesBeingKilledAtAnyMomentAndFinishesThePass) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    for (int i = 0; i < 300; ++i) photo(photos / fmt::format("d{}", i % 7) / fmt::format("p{:03}.jpg", i), i, false);
    const auto db = work.path() / "library.db";
    prepare_library(db, photos);

    test::Program program(work.path() / "run");
    const std::map<std::string, std::string> env = {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                                                    {"TESVANI_DISABLE_WATCH", "1"}};
    std::mt19937 random(20240701);
    std::uniform_int_distribution<int> moment_ms(0, 9000);
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(program.start(env));
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        const auto before = paths_in(db);
        program.kill(SIGKILL);
        EXPECT_EQ(value_of(db, "PRAGMA integrity_check"), "ok");
        const auto after = paths_in(db);
        for (const auto& path : before) EXPECT_TRUE(after.contains(path)) << path;
    }

    // The last start resumes the pass and ends it.
    ASSERT_TRUE(program.start(env));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") != "false" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'"), "false");
    EXPECT_EQ(paths_in(db).size(), 300u);
    EXPECT_EQ(value_of(db, "SELECT COUNT(DISTINCT file_hash) FROM images"), "300");
    program.kill(SIGTERM);
    EXPECT_EQ(value_of(db, "PRAGMA integrity_check"), "ok");
}

TEST(IndexingProgram, ResumesThePassAndServesItsPhotosOverHttp) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    for (int i = 0; i < 3; ++i) photo(photos / fmt::format("IMG_{}.jpg", i), i + 1, true);
    const auto db = work.path() / "library.db";
    prepare_library(db, photos, R"({"auto_refresh_index": true, "auto_resume_index": true})");

    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TESVANI_DISABLE_WATCH", "0"}}));
    server::test::WsClient ws(program.port());
    ASSERT_NE(ws.reply.status, 0);

    // The interrupted pass resumes at the first tick and ends with one final "extract".
    int ends = 0;
    while (ends == 0) {
        auto message = ws.read_text();
        ASSERT_TRUE(message) << "no final extract event";
        auto event = nlohmann::json::parse(*message);
        if (event["event"] != "extract" || event["payload"]["alive"] != false) continue;
        ++ends;
        // The payload's keys come in the order of the event's record, not sorted.
        EXPECT_EQ(*message, R"({"event":"extract","payload":{"alive":false,"action":null,"scanning":null,)"
                            R"("progress":null,"indexing":null,"skipped":0}})");
    }
    // The end is announced first and then stored: wait for the row.
    const auto stored_by = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") != "false" &&
           std::chrono::steady_clock::now() < stored_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'"), "false");

    auto reply = server::test::request(program.port(), "GET", "/api/images?page=0&limit=20",
                               {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = nlohmann::json::parse(reply.body);
    const auto& rows = body.is_array() ? body : body["data"];
    ASSERT_EQ(rows.size(), 3u) << reply.body << program.output();
    for (const auto& row : rows) {
        EXPECT_EQ(row["file_hash"].get<std::string>().size(), 16u);
        EXPECT_TRUE(row["date_time"].get<std::string>().starts_with("2021-07-04T18:30:00")) << row.dump();
        const auto& latitude = row["latitude"];
        EXPECT_NEAR(latitude.is_string() ? std::stod(latitude.get<std::string>()) : latitude.get<double>(), 39.9075,
                    1e-3);
        EXPECT_NE(row["exif"].dump().find("EOS R5"), std::string::npos);
    }

    // A photo copied in: the watcher says "watch", and the next tick indexes it.
    photo(work.path() / "incoming.JPG", 9, true);
    fs::create_directories(photos / "new");
    fs::copy_file(work.path() / "incoming.JPG", photos / "new" / "IMG_9.JPG");
    bool watched = false;
    while (!watched) {
        auto message = ws.read_text();
        ASSERT_TRUE(message) << "no watch event";
        watched = nlohmann::json::parse(*message)["event"] == "watch";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (paths_in(db).size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(paths_in(db).contains((photos / "new" / "IMG_9.JPG").generic_string()));
    program.kill(SIGTERM);
}

// The user's first act: a folder added over HTTP is indexed at once, and a photo copied into it
// later is indexed too.
TEST(IndexingProgram, AFolderAddedOverHttpIsIndexedAndWatched) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    for (int i = 0; i < 2; ++i) photo(photos / fmt::format("IMG_{}.jpg", i), i + 1, false);
    const auto db = work.path() / "library.db";
    {
        auto pool = database::open_library("sqlite://" + db.string());
        ASSERT_TRUE(pool) << pool.error().describe();
        ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, status, created_at) VALUES ('config', "
                                  "'{\"auto_refresh_index\": true}', 0, '2024-01-01T00:00:00Z')"));
        ASSERT_TRUE(pool->close());
    }
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TESVANI_DISABLE_WATCH", "0"}}));
    auto add = [&] {
        return server::test::request(program.port(), "POST", "/api/folders",
                                     {{"Content-Type", "application/json"}},
                                     nlohmann::json({{"name", "photos"}, {"path", photos.string()}}).dump());
    };
    auto wait_for_paths = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (paths_in(db).size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return paths_in(db);
    };
    auto first = add();
    ASSERT_EQ(first.status, 200) << first.body << program.output();
    EXPECT_EQ(first.body, R"({"id":1})");
    EXPECT_EQ(wait_for_paths(2).size(), 2u) << program.output();
    EXPECT_EQ(add().body, R"({"id":0})");

    photo(work.path() / "incoming.jpg", 9, false);
    fs::create_directories(photos / "new");
    fs::copy_file(work.path() / "incoming.jpg", photos / "new" / "IMG_9.jpg");
    EXPECT_TRUE(wait_for_paths(3).contains((photos / "new" / "IMG_9.jpg").generic_string())) << program.output();
    program.kill(SIGTERM);
    // Without a display there is no window to send events to: said once at start, not per event.
    const auto output = program.output();
    EXPECT_EQ(output.find("native event error"), std::string::npos) << output;
    const std::string windowless = "no display: running without the window";
    EXPECT_NE(output.find(windowless), std::string::npos) << output;
    EXPECT_EQ(output.find(windowless), output.rfind(windowless)) << output;
}

// Starts the program on library `db`, adds folder `photos` over HTTP and waits until the log
// holds `text`; the log then.
std::string index_until(test::Program& program, const fs::path& db, const fs::path& photos, const std::string& text) {
    EXPECT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}}));
    auto added = server::test::request(program.port(), "POST", "/api/folders", {{"Content-Type", "application/json"}},
                                       nlohmann::json({{"name", "photos"}, {"path", photos.string()}}).dump());
    EXPECT_EQ(added.status, 200) << added.body << program.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (program.output().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return program.output();
}

// A file that is no picture is skipped with one warning naming it, and the pass counts it.
TEST(IndexingProgram, AnUnreadableFileIsNamedAndCounted) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    photo(photos / "IMG_1.jpg", 1, false);
    const auto broken = photos / "broken.jpg";
    {
        std::ofstream out(broken);
        out << "this is a note, not a picture";
    }
    const auto db = work.path() / "library.db";
    test::Program program(work.path() / "run");
    const std::string counted = "1 files of this pass could not be read and were skipped";
    const auto log = index_until(program, db, photos, counted);
    EXPECT_NE(log.find(counted), std::string::npos) << log;
    const std::string named = "skipped " + broken.string() + ":";
    const auto first = log.find(named);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(named, first + 1), std::string::npos) << "one warning: " << log;
    EXPECT_EQ(paths_in(db).size(), 1u);
    program.kill(SIGTERM);
}

// A photo whose analysis ended the program is left out after the restart, with a warning,
// and the pass goes on with the others.
TEST(IndexingProgram, APhotoThatEndedTheProgramIsSkippedAfterTheRestart) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    const auto fatal = photos / "IMG_1.jpg";
    photo(fatal, 1, false);
    photo(photos / "IMG_2.jpg", 2, false);
    // What a run killed while analysing the photo leaves behind.
    const auto notes = work.path() / "run" / "data" / "analysis";
    fs::create_directories(notes);
    {
        std::ofstream note(notes / "analysing-0");
        note << fatal.string() << '\n';
    }
    const auto db = work.path() / "library.db";
    test::Program program(work.path() / "run");
    const std::string counted = "1 files of this pass could not be read and were skipped";
    const auto log = index_until(program, db, photos, counted);
    EXPECT_NE(log.find(fatal.string() + " was being analysed when the program last ended"), std::string::npos) << log;
    EXPECT_NE(log.find(counted), std::string::npos) << log;
    program.kill(SIGTERM);
    auto pool = database::open_library("sqlite://" + db.string());
    ASSERT_TRUE(pool) << pool.error().describe();
    auto analysed = pool->query("SELECT path FROM images WHERE colors IS NOT NULL");
    ASSERT_TRUE(analysed);
    ASSERT_EQ(analysed->size(), 1u);
    EXPECT_EQ(*analysed->front().at(0).text(), (photos / "IMG_2.jpg").string());
    EXPECT_TRUE(fs::exists(notes / "refused"));
    ASSERT_TRUE(pool->close());
}

// The program killed while it analyses a photo: the next start leaves that photo out with a
// warning naming it, finishes the pass over the others, and keeps the photo's row.
TEST(IndexingProgram, APhotoWhoseAnalysisWasKilledIsSkippedAfterTheRestart) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    photo(photos / "IMG_1.jpg", 1, false);
    photo(photos / "IMG_2.jpg", 2, false);
    // Large enough that its analysis lasts long enough to be caught at it.
    const auto fatal = photos / "big.png";
    {
        const auto bytes = bombs::png(6000, 6000);
        std::ofstream(fatal, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto db = work.path() / "library.db";
    prepare_library(db, photos);
    test::Program program(work.path() / "run");
    const std::map<std::string, std::string> env = {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                                                    {"TESVANI_DISABLE_WATCH", "1"}};
    const auto notes = work.path() / "run" / "data" / "analysis";
    // The big photo in analysis and no other photo in a step: a kill then catches it alone (on a
    // loaded machine a small photo can still be in flight beside it, and would be left out too).
    const auto analysing = [&] {
        std::error_code ec;
        bool big = false;
        for (const auto& entry : fs::directory_iterator(notes, ec)) {
            const auto name = entry.path().filename().string();
            if (!name.starts_with("analysing-") && !name.starts_with("thumbnailing-")) continue;
            std::ifstream in(entry.path());
            std::string line;
            if (!std::getline(in, line) || line.empty()) continue;
            if (line != fatal.string()) return false;
            big = big || name.starts_with("analysing-");
        }
        return big;
    };

    ASSERT_TRUE(program.start(env));
    bool caught = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(caught = analysing()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(caught) << "the analysis of " << fatal << " was never seen\n" << program.output();
    program.kill(SIGKILL);

    ASSERT_TRUE(program.start(env));
    const auto ends_by = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") != "false" &&
           std::chrono::steady_clock::now() < ends_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'"), "false") << program.output();
    const auto log = program.output();
    EXPECT_NE(log.find(fatal.string() + " was being analysed when the program last ended"), std::string::npos) << log;
    EXPECT_NE(log.find("处理图片失败 " + fatal.string() + " (ID: "), std::string::npos) << log;
    EXPECT_EQ(value_of(db, "SELECT group_concat(name) FROM (SELECT name FROM images WHERE colors IS NOT NULL "
                           "ORDER BY name)"),
              "IMG_1.jpg,IMG_2.jpg");
    EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM images WHERE name = 'big.png'"), "1");
    program.kill(SIGTERM);
}

// The face detector's file put in alone, without the verifier and the embedder: the next pass
// analyses every photo for faces and keeps the text and colours stored before.
TEST(IndexingProgram, AFaceDetectorAddedAloneAnalysesEveryPhotoAndKeepsWhatWasStored) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    photo(photos / "IMG_1.jpg", 1, false);
    photo(photos / "IMG_2.jpg", 2, false);
    const auto db = work.path() / "library.db";
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                               {"TESVANI_DISABLE_WATCH", "1"},
                               {"ORT_DYLIB_PATH", TESVANI_TEST_ORT_LIBRARY}}));
    const auto wait_for = [&](const std::string& sql, const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (value_of(db, sql) != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return value_of(db, sql);
    };
    auto added = server::test::request(program.port(), "POST", "/api/folders", {{"Content-Type", "application/json"}},
                                       nlohmann::json({{"name", "photos"}, {"path", photos.string()}}).dump());
    ASSERT_EQ(added.status, 200) << added.body << program.output();
    ASSERT_EQ(wait_for("SELECT COUNT(*) FROM images WHERE colors IS NOT NULL", "2"), "2") << program.output();
    ASSERT_EQ(wait_for("SELECT value FROM kv WHERE key = 'task_tracking'", "false"), "false");
    const std::string stored = "SELECT group_concat(coalesce(ocr, '-') || ' ' || colors, '|') FROM "
                               "(SELECT ocr, colors FROM images ORDER BY path)";
    const auto before = value_of(db, stored);

    fs::create_directories(program.work() / "weights");
    fs::copy_file(nn::test::model_path("yolov8n_face.onnx"), program.work() / "weights" / "yolov8n_face.onnx");
    auto refreshed = server::test::request(program.port(), "GET", "/api/utils/refresh_index",
                                           {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM images WHERE faces IS NOT NULL", "2"), "2") << program.output();
    EXPECT_EQ(value_of(db, stored), before);
    program.kill(SIGTERM);
}

}  // namespace
}  // namespace tesvani::image_task
