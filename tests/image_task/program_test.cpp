// The indexing as the running program does it: killed at any moment, and over HTTP.
#include "database/connection.h"
#include "database/database.h"
#include "image_ops/decode.h"
#include "image_ops/open.h"
#include "image_ops/resize.h"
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
    // The value 'true' marks a pass as unfinished, which the program takes up at its start; the
    // tests poll this row until it reads "false".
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
    // Shades 43 and 299 share the low byte 43, so the first pattern is the same for both; here
    // they differ, with 1 for shade 43 and 2 for shade 299.
    for (std::size_t i = 0; i < image.data.size(); i += 37) image.data[i] ^= static_cast<std::uint8_t>((shade >> 8) + 1);
    fs::create_directories(path.parent_path());
    auto bytes = test::encode(image, ".jpg");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Exiv2 opens it by its path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    if (!with_exif) return;
    auto file = Exiv2::ImageFactory::open(path.string());
    file->readMetadata();
    file->exifData()["Exif.Image.Make"] = "Canon";
    file->exifData()["Exif.Image.Model"] = "EOS R5";
    file->exifData()["Exif.Photo.DateTimeOriginal"] = "2021:07:04 18:30:00";
    file->exifData()["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    // Degrees, minutes and seconds as fractions: 39 + 54/60 + 27.17/3600 is about 39.9075, the
    // latitude the HTTP test expects.
    file->exifData()["Exif.GPSInfo.GPSLatitude"] = "39/1 54/1 2717/100";
    file->exifData()["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    file->exifData()["Exif.GPSInfo.GPSLongitude"] = "116/1 23/1 2911/100";
    file->writeMetadata();
}

// Opened with mode=ro because the tests look into the library while the program is writing to it.
// A database that cannot be opened gives none.
std::optional<database::Connection> read_only(const fs::path& db) {
    auto pool = database::Connection::open(database::read_only_options("sqlite://" + db.string() + "?mode=ro"));
    if (!pool) return std::nullopt;
    return std::move(*pool);
}

// A database that cannot be opened or queried gives an empty set, so a loop waiting for a number
// of paths simply asks again.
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

// Reads one value as text, whatever its type: an integer becomes its decimal form, so counts are
// compared as "300". A missing database, a failed query or a missing row gives a marker in angle
// brackets, which matches nothing the tests wait for, so their polling loops go on until their
// deadline.
std::string value_of(const fs::path& db, const std::string& sql) {
    auto pool = read_only(db);
    if (!pool) return "<no database>";
    auto value = pool->query_value(sql);
    (void)pool->close();
    if (!value || !*value) return "<none>";
    if ((*value)->text()) return *(*value)->text();
    return std::to_string((*value)->integer().value_or(-1));
}

// A file that does not exist reads as "", so comparing with "" accepts both an absent and an empty
// file.
std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Kills the program twenty times at random moments of a pass over 300 photos and checks after each
// kill that the database is sound and has lost no row. A last undisturbed start must then finish
// the pass with all photos indexed and analysed.
TEST(IndexingProgram, SurvivesBeingKilledAtAnyMomentAndFinishesThePass) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    // The photos are spread over the folders d0 to d6, so the pass must also walk subfolders. The
    // index is the shade as well, which gives 300 different contents.
    for (int i = 0; i < 300; ++i) photo(photos / fmt::format("d{}", i % 7) / fmt::format("p{:03}.jpg", i), i, false);
    const auto db = work.path() / "library.db";
    prepare_library(db, photos);

    test::Program program(work.path() / "run");
    // The test detector stands in for the light one the program carries: a photo's analysis stays
    // short, so that the random kills rarely land twice on the lone retry of one photo, which the
    // crash guard would rightly refuse.
    fs::create_directories(program.work() / "weights");
    fs::copy_file(nn::test::model_path("yolov8n_face.onnx"), program.work() / "weights" / "yolov8n_face.onnx");
    const std::map<std::string, std::string> env = {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                                                    {"TESVANI_DISABLE_WATCH", "1"}};
    // The fixed seed gives the same series of delays in every run with the same standard library,
    // so a failing round can be repeated.
    std::mt19937 random(20240701);
    std::uniform_int_distribution<int> moment_ms(0, 9000);
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(program.start(env));
        // The delay counts from the first answered ping. A delay near 0 hits the program just
        // after its start, a longer one somewhere in the pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        // Rows seen by this separate connection are already committed, so they must outlive the
        // kill. It has to be read before the kill, or the comparison below would prove nothing.
        const auto before = paths_in(db);
        program.kill(SIGKILL);
        EXPECT_EQ(value_of(db, "PRAGMA integrity_check"), "ok");
        const auto after = paths_in(db);
        for (const auto& path : before) EXPECT_TRUE(after.contains(path)) << path;
    }

    // The last start resumes the pass and ends it.
    ASSERT_TRUE(program.start(env));
    // The loop ends on the stored state or on the deadline, so a pass that hangs fails the check
    // after it instead of blocking the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") != "false" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'"), "false");
    EXPECT_EQ(paths_in(db).size(), 300u);
    // Together with the 300 paths this shows that no two rows share a hash, so no photo's content
    // was stored under another's path.
    EXPECT_EQ(value_of(db, "SELECT COUNT(DISTINCT file_hash) FROM images"), "300");
    // Kills from outside point at no photo: every one is analysed and none is refused.
    EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM images WHERE colors IS NOT NULL"), "300") << program.output();
    // The list of refused photos is empty or was never written; a photo named here would have been
    // left out of the analysis.
    EXPECT_EQ(text_of(work.path() / "run" / "data" / "analysis" / "refused"), "");
    program.kill(SIGTERM);
    EXPECT_EQ(value_of(db, "PRAGMA integrity_check"), "ok");
}

// Follows a resumed pass from the outside: its final event on the web socket, the stored end, the
// rows served over HTTP with their EXIF values, and then a photo that arrives while the program
// runs.
TEST(IndexingProgram, ResumesThePassAndServesItsPhotosOverHttp) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    for (int i = 0; i < 3; ++i) photo(photos / fmt::format("IMG_{}.jpg", i), i + 1, true);
    const auto db = work.path() / "library.db";
    // Both settings are stored before the program starts: this test needs the interrupted pass to
    // resume and later changes to be indexed without a request.
    prepare_library(db, photos, R"({"auto_refresh_index": true, "auto_resume_index": true})");

    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TESVANI_DISABLE_WATCH", "0"}}));
    server::test::WsClient ws(program.port());
    ASSERT_NE(ws.reply.status, 0);

    // The interrupted pass resumes at the first tick and ends with one final "extract".
    int ends = 0;
    // Events before the final one are read and dropped. The loop has no deadline of its own: it
    // also ends when read_text gives nothing, which fails the assertion.
    while (ends == 0) {
        auto message = ws.read_text();
        ASSERT_TRUE(message) << "no final extract event";
        auto event = nlohmann::json::parse(*message);
        // The order of the two tests matters: the payload is looked into only once the event is
        // known to be "extract", as other events may have a payload of another shape.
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
    // The list may come bare or wrapped in an object under "data"; both shapes are accepted.
    const auto& rows = body.is_array() ? body : body["data"];
    ASSERT_EQ(rows.size(), 3u) << reply.body << program.output();
    for (const auto& row : rows) {
        EXPECT_EQ(row["file_hash"].get<std::string>().size(), 16u);
        // Only the start is compared, because the EXIF time is written without an offset and
        // whatever follows the seconds is left open.
        EXPECT_TRUE(row["date_time"].get<std::string>().starts_with("2021-07-04T18:30:00")) << row.dump();
        const auto& latitude = row["latitude"];
        // The coordinate may come as a JSON string or as a number. The tolerance of 0.001 degrees
        // allows for rounding on the way from the EXIF fractions.
        EXPECT_NEAR(latitude.is_string() ? std::stod(latitude.get<std::string>()) : latitude.get<double>(), 39.9075,
                    1e-3);
        EXPECT_NE(row["exif"].dump().find("EOS R5"), std::string::npos);
    }

    // A photo copied in: the watcher says "watch", and the next tick indexes it.
    photo(work.path() / "incoming.JPG", 9, true);
    fs::create_directories(photos / "new");
    fs::copy_file(work.path() / "incoming.JPG", photos / "new" / "IMG_9.JPG");
    bool watched = false;
    // Other events can still arrive in between, so messages are read until a "watch" comes.
    while (!watched) {
        auto message = ws.read_text();
        ASSERT_TRUE(message) << "no watch event";
        watched = nlohmann::json::parse(*message)["event"] == "watch";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Three photos were there before, so the fourth path is the new one; the check after the loop
    // makes sure that it is the file copied in.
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
        // Unlike prepare_library this stores neither a folder nor an unfinished pass, so whatever
        // gets indexed must come from the folder added over HTTP.
        auto pool = database::open_library("sqlite://" + db.string());
        ASSERT_TRUE(pool) << pool.error().describe();
        ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, status, created_at) VALUES ('config', "
                                  "'{\"auto_refresh_index\": true}', 0, '2024-01-01T00:00:00Z')"));
        ASSERT_TRUE(pool->close());
    }
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TESVANI_DISABLE_WATCH", "0"}}));
    // The same request is sent twice, to compare the answer for a new folder with that for a known
    // one.
    auto add = [&] {
        return server::test::request(program.port(), "POST", "/api/folders",
                                     {{"Content-Type", "application/json"}},
                                     nlohmann::json({{"name", "photos"}, {"path", photos.string()}}).dump());
    };
    // Returns the paths as they stand when `n` are there or the minute is over, so a timeout shows
    // up in the caller's expectation.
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
    // The folder is known by now: the request is still answered, but with id 0 instead of the id
    // of a row.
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
    // The first and the last occurrence are the same, so the line stands there once. The check
    // before it is needed, because two failed searches would be equal too.
    EXPECT_EQ(output.find(windowless), output.rfind(windowless)) << output;
}

// Starts the program on library `db`, adds folder `photos` over HTTP and waits until the log
// holds `text`; the log then.
std::string index_until(test::Program& program, const fs::path& db, const fs::path& photos, const std::string& text) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}}));
    auto added = server::test::request(program.port(), "POST", "/api/folders", {{"Content-Type", "application/json"}},
                                       nlohmann::json({{"name", "photos"}, {"path", photos.string()}}).dump());
    EXPECT_EQ(added.status, 200) << added.body << program.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // On a timeout the log comes back without `text`, so callers look for it again. The program is
    // left running, and stopping it is up to the caller.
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
        // The inner scope closes the stream, so the text is on disk before the program starts.
        std::ofstream out(broken);
        out << "this is a note, not a picture";
    }
    const auto db = work.path() / "library.db";
    test::Program program(work.path() / "run");
    // This summary line belongs to the end of the work, so once it is in the log the warning about
    // the file itself can be looked for too.
    const std::string counted = "1 files of this pass could not be read and were skipped";
    const auto log = index_until(program, db, photos, counted);
    EXPECT_NE(log.find(counted), std::string::npos) << log;
    const std::string named = "skipped " + broken.string() + ":";
    const auto first = log.find(named);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from one character past the first hit finds a second warning if there is one.
    EXPECT_EQ(log.find(named, first + 1), std::string::npos) << "one warning: " << log;
    // The readable photo is the only row: the broken file is left out of the library and does not
    // stop the pass.
    EXPECT_EQ(paths_in(db).size(), 1u);
    program.kill(SIGTERM);
}

// A name that is not UTF-8 (a Latin-1 "é" of an old archive) cannot be recorded: the file is
// skipped with one warning naming it, escaped, and the pass counts it.
TEST(IndexingProgram, AFileNameThatIsNotUtf8IsNamedEscapedAndCounted) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    photo(photos / "IMG_1.jpg", 1, false);
    // In UTF-8 the byte E9 opens a sequence of three bytes, but a full stop follows, so the name
    // is invalid. The full stop also ends the hex escape in this literal.
    photo(photos / "caf\xE9.jpg", 2, false);
    const auto db = work.path() / "library.db";
    test::Program program(work.path() / "run");
    const std::string counted = "1 files of this pass could not be read and were skipped";
    const auto log = index_until(program, db, photos, counted);
    EXPECT_NE(log.find(counted), std::string::npos) << log;
    // The doubled backslash stands for one in the log, which must hold the four characters \xE9
    // and not the raw byte.
    const std::string named = "skipped " + (photos / "caf").string() + "\\xE9.jpg: its name is not valid UTF-8";
    const auto first = log.find(named);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(named, first + 1), std::string::npos) << "one warning: " << log;
    EXPECT_EQ(paths_in(db).size(), 1u);
    program.kill(SIGTERM);
}

// A photo whose analysis crashes the program is refused after that one death, and the pass ends
// with every other photo analysed, whatever was in flight beside it.
TEST(IndexingProgram, APhotoThatCrashesTheProgramIsRefusedAndTheOthersAreAnalysed) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    // Twenty-four photos, so that others can be in analysis beside the fatal one when the program
    // goes down.
    for (int i = 0; i < 24; ++i) photo(photos / fmt::format("IMG_{:02}.jpg", i), i + 1, false);
    const auto fatal = photos / "IMG_07.jpg";
    const auto db = work.path() / "library.db";
    prepare_library(db, photos);
    test::Program program(work.path() / "run");
    // The last variable names the photo on which the program is to crash; the loop below checks
    // that it ends by SIGABRT and by nothing else.
    const std::map<std::string, std::string> env = {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                                                    {"TESVANI_DISABLE_WATCH", "1"},
                                                    {"TESVANI_TEST_CRASH_ON", fatal.string()}};
    int deaths = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    // Starts the program again after each death until the pass has ended. A third death also
    // leaves the loop, so a photo that is retried without end fails the test early.
    while (!ended && deaths <= 2 && std::chrono::steady_clock::now() < deadline) {
        (void)program.start(env);
        while (std::chrono::steady_clock::now() < deadline) {
            // A limit of 0 asks once without waiting. It also catches a death before the first
            // answered ping: start has then kept the status and cleared the pid, and wait_end
            // returns it at once.
            if (const auto status = program.wait_end(std::chrono::seconds(0))) {
                EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
                ++deaths;
                break;
            }
            // The result is assigned inside the condition, so the same check leaves this loop and
            // ends the outer one.
            if ((ended = value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") == "false")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(ended) << program.output();
    EXPECT_GE(deaths, 1);
    EXPECT_LE(deaths, 2);
    const auto log = program.output();
    EXPECT_NE(log.find(fatal.string() + " was being analysed when the program last ended; it is left out"),
              std::string::npos)
        << log;
    // All but the fatal photo, 24 - 1 = 23, must have their colours.
    EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM images WHERE colors IS NOT NULL"), "23") << log;
    // The refused photo keeps its row in the library; only its analysis is missing.
    EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM images WHERE colors IS NULL AND path = '" + fatal.string() + "'"),
              "1");
    // The file holds one path with a line break, so no photo that was in flight beside the fatal
    // one has been refused with it.
    EXPECT_EQ(text_of(work.path() / "run" / "data" / "analysis" / "refused"), fatal.string() + "\n");
    program.kill(SIGTERM);
}

// The program killed from outside while it analyses a good photo, again and again during that
// photo's lone retries (as the user or the memory killer would): each start tries it again on its
// own, none refuses it, and the start after the kills analyses it with the others.
TEST(IndexingProgram, KillsDuringTheLoneRetryOfAPhotoNeverRefuseIt) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    photo(photos / "IMG_1.jpg", 1, false);
    photo(photos / "IMG_2.jpg", 2, false);
    // Large enough that its analysis lasts long enough to be caught at it.
    const auto big = photos / "big.png";
    {
        // 6000 x 6000 is 36 million pixels, against 240 x 180 for the two small photos.
        const auto bytes = bombs::png(6000, 6000);
        std::ofstream(big, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto db = work.path() / "library.db";
    prepare_library(db, photos);
    test::Program program(work.path() / "run");
    const std::map<std::string, std::string> env = {{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                                                    {"TESVANI_DISABLE_WATCH", "1"}};
    const auto notes = work.path() / "run" / "data" / "analysis";
    // The big photo in analysis and no other photo in a step: a kill then catches it alone (on a
    // loaded machine a small photo can still be in flight beside it at the first kill).
    const auto analysing = [&] {
        // The folder may not be there yet when the program has just started. With an error code
        // the iterator is then simply at its end, and the answer is false.
        std::error_code ec;
        bool in_analysis = false;
        for (const auto& entry : fs::directory_iterator(notes, ec)) {
            const auto name = entry.path().filename().string();
            // Other files in the folder, such as the list of refused photos, say nothing about
            // work in progress.
            if (!name.starts_with("analysing-") && !name.starts_with("thumbnailing-")) continue;
            std::ifstream in(entry.path());
            std::string line;
            // A note can be empty, or gone between the listing and the opening; either way it
            // counts as no work in progress.
            if (!std::getline(in, line) || line.empty()) continue;
            if (line != big.string()) return false;
            // A thumbnail note for the big photo does not rule the moment out, but it is not
            // enough by itself.
            in_analysis = in_analysis || name.starts_with("analysing-");
        }
        return in_analysis;
    };

    const auto retried = big.string() + " was being analysed when the program last ended; it is tried again on its own";
    for (int kill = 0; kill < 10; ++kill) {
        SCOPED_TRACE(kill);
        ASSERT_TRUE(program.start(env));
        // No kill has come before the first round, so there is no retry to announce yet.
        if (kill > 0) {
            const auto by = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (program.output().find(retried) == std::string::npos && std::chrono::steady_clock::now() < by) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_NE(program.output().find(retried), std::string::npos) << program.output();
        }
        bool caught = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // The pause is only 1 ms because the wanted moment can be short. The assignment keeps the
        // last answer for the assertion after the loop.
        while (!(caught = analysing()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(caught) << "the analysis of " << big << " was never seen\n" << program.output();
        program.kill(SIGKILL);
        // Checked in each round, so the start that wrongly refuses the photo can be told from the
        // SCOPED_TRACE number.
        EXPECT_EQ(text_of(notes / "refused"), "");
    }

    ASSERT_TRUE(program.start(env));
    const auto ends_by = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") != "false" &&
           std::chrono::steady_clock::now() < ends_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'"), "false") << program.output();
    EXPECT_NE(program.output().find(retried), std::string::npos) << program.output();
    EXPECT_EQ(value_of(db, "SELECT group_concat(name) FROM (SELECT name FROM images WHERE colors IS NOT NULL "
                           "ORDER BY name)"),
              "IMG_1.jpg,IMG_2.jpg,big.png");
    EXPECT_EQ(text_of(notes / "refused"), "");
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
    // The weights folder does not exist yet, so this first pass runs without the detector file
    // that is added further down.
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                               {"TESVANI_DISABLE_WATCH", "1"},
                               {"ORT_DYLIB_PATH", TESVANI_TEST_ORT_LIBRARY}}));
    // Polls until the query gives the wanted value and returns what it reads last, so a failed
    // comparison shows the value that was really there.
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
    // Colours on both rows do not mean that the pass is over. Its stored end is awaited too, so
    // that the refresh below does not fall into the first pass.
    ASSERT_EQ(wait_for("SELECT value FROM kv WHERE key = 'task_tracking'", "false"), "false");
    // Joins text and colours of all rows into one string, in path order so that two readings can
    // be compared. coalesce is needed because a NULL text would make the whole term NULL, and
    // group_concat leaves NULLs out.
    const std::string stored = "SELECT group_concat(coalesce(ocr, '-') || ' ' || colors, '|') FROM "
                               "(SELECT ocr, colors FROM images ORDER BY path)";
    const auto before = value_of(db, stored);

    fs::create_directories(program.work() / "weights");
    // The file is put in while the program is running, so it must be noticed without a restart.
    fs::copy_file(nn::test::model_path("yolov8n_face.onnx"), program.work() / "weights" / "yolov8n_face.onnx");
    auto refreshed = server::test::request(program.port(), "GET", "/api/utils/refresh_index",
                                           {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    // The pictures are gradients without a person, so the test asks only that the column was
    // filled in, not that a face was found.
    EXPECT_EQ(wait_for("SELECT COUNT(*) FROM images WHERE faces IS NOT NULL", "2"), "2") << program.output();
    // The same string as before the second pass: adding faces must neither clear nor change the
    // other results.
    EXPECT_EQ(value_of(db, stored), before);
    program.kill(SIGTERM);
}

// The program with the face models it carries: one person's face in a photo and in a mirrored, a
// shifted and a rescaled copy of it lands in one automatic person of the persons routes.
TEST(IndexingProgram, OnePersonsFaceInCopiesOfAPhotoBecomesOneAutomaticPerson) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    fs::create_directories(photos);
    auto opened = image_ops::image_open((fs::path(TESVANI_TEST_PHOTOS) / "astronaut.png").string());
    ASSERT_TRUE(opened.has_value());
    // The copies below are made by hand with three bytes to a pixel, so the picture must be in
    // Rgb8 first.
    const image_ops::Image astronaut = image_ops::to_rgb8(*opened);
    const auto save = [&](const image_ops::Image& image, const std::string& name) {
        auto bytes = test::encode(image, ".png");
        std::ofstream(photos / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    save(astronaut, "astronaut.png");
    image_ops::Image mirrored = astronaut;
    for (std::uint32_t y = 0; y < astronaut.height; ++y) {
        for (std::uint32_t x = 0; x < astronaut.width; ++x) {
            // Column x takes the pixel of column width - 1 - x in the same row: in a row of 4
            // pixels, column 0 gets column 3 and column 1 gets column 2.
            std::copy_n(&astronaut.data[(std::size_t(y) * astronaut.width + astronaut.width - 1 - x) * 3], 3,
                        &mirrored.data[(std::size_t(y) * astronaut.width + x) * 3]);
        }
    }
    save(mirrored, "mirrored.png");
    // A grey canvas larger than the photo, which is set 133 pixels to the right and 71 down. The
    // photo may be at most 700 - 133 = 567 wide and 620 - 71 = 549 high, or the copy would run
    // over.
    image_ops::Image shifted{700, 620, image_ops::PixelLayout::Rgb8, std::vector<std::uint8_t>(700 * 620 * 3, 128)};
    for (std::uint32_t y = 0; y < astronaut.height; ++y) {
        // Copies a whole row at once. The first one lands at byte (71 * 700 + 133) * 3 = 149499 of
        // the canvas.
        std::copy_n(&astronaut.data[std::size_t(y) * astronaut.width * 3], astronaut.width * 3,
                    &shifted.data[((std::size_t(y) + 71) * 700 + 133) * 3]);
    }
    save(shifted, "shifted.png");
    auto rescaled = image_ops::resize_image_opts(astronaut, 360, 360, image_ops::ResizeMode::Exact, 2, false);
    ASSERT_TRUE(rescaled.has_value());
    save(*rescaled, "rescaled.png");

    const auto db = work.path() / "library.db";
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()},
                               {"TESVANI_DISABLE_WATCH", "1"},
                               {"ORT_DYLIB_PATH", TESVANI_TEST_ORT_LIBRARY}}));
    auto added = server::test::request(program.port(), "POST", "/api/folders", {{"Content-Type", "application/json"}},
                                       nlohmann::json({{"name", "photos"}, {"path", photos.string()}}).dump());
    ASSERT_EQ(added.status, 200) << added.body << program.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    const std::string grouped = "SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL";
    // Waits for both the end of the pass and a person on all four faces, as the one does not show
    // the other.
    while ((value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") != "false" ||
            value_of(db, grouped) != "4") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Counts faces with or without a person: exactly 4 means one for each picture and no false
    // find beside them.
    EXPECT_EQ(value_of(db, "SELECT COUNT(*) FROM faces"), "4") << program.output();
    auto listed = server::test::request(program.port(), "GET", "/api/persons",
                                        {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto persons = nlohmann::json::parse(listed.body);
    // A single entry means that no copy was taken for somebody else.
    ASSERT_EQ(persons.size(), 1u) << listed.body;
    EXPECT_EQ(persons[0].at("auto"), true) << listed.body;
    EXPECT_EQ(persons[0].at("faces"), 4) << listed.body;
    // With four faces in four images, each picture gives this person one face.
    EXPECT_EQ(persons[0].at("images"), 4) << listed.body;
    program.kill(SIGTERM);
}

// The final "extract" event of the pass the program resumes at its start.
nlohmann::json pass_end(server::test::WsClient& ws) {
    // Reads on until the final event and returns its payload. If the socket gives nothing more,
    // the result is a null value, which the caller tells apart with is_object.
    for (;;) {
        auto message = ws.read_text();
        if (!message) return nlohmann::json();
        auto event = nlohmann::json::parse(*message);
        if (event["event"] == "extract" && event["payload"]["alive"] == false) return event["payload"];
    }
}

nlohmann::json get_json(const test::Program& program, const std::string& target) {
    auto reply = server::test::request(program.port(), "GET", target,
                                       {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
    // A failed request is reported here and yields null instead of a parse, since an error body
    // need not be JSON.
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
}

// A folder holding each kind of file, in New York: the camera's clock is the day counted, and
// what the pass leaves out is counted by reason; once enabled, HEIF and TIFF are indexed and shown.
TEST(IndexingProgram, AFolderOfEveryKindIsCountedByWhatThePassLeavesOut) {
    test::init_images();
    test::TempDir work;
    const auto photos = work.path() / "photos";
    const fs::path cameras = fs::path(TESVANI_TEST_FIXTURES) / "camera-files";
    fs::create_directories(photos);
    fs::copy_file(cameras / "11-tests.jpg", photos / "11-tests.jpg");  // 16:03 without an offset
    fs::copy_file(cameras / "HMD_Nokia_8.3_5G_small.jpg", photos / "small.jpg");  // 96 x 41
    fs::copy_file(cameras / "samplefilehub.heif", photos / "phone.heif");
    // The TIFF is made here at 300 x 200, the size that the enabled run expects in the library.
    const auto tiff = test::encode(test::gradient(300, 200, image_ops::PixelLayout::Rgb8), ".tif");
    std::ofstream(photos / "scan.tif", std::ios::binary)
        .write(reinterpret_cast<const char*>(tiff.data()), static_cast<std::streamsize>(tiff.size()));
    std::ofstream(photos / "broken.jpg", std::ios::binary) << std::string(5000, 'x');

    struct Run {
        const char* config;
        // Also part of the names of the database and the work folder, so it must differ between
        // the runs or they would share their state.
        std::size_t rows;
        nlohmann::json passed_over;  // the end event's counts
    };
    // Five files are in the folder, and each run accounts for all of them: 1 row + 1 damaged + 1
    // small + 2 of other formats, then 3 rows + 1 damaged + 1 small.
    const Run runs[] = {
        {R"({"auto_resume_index": true})", 1u, {{"skipped", 1}, {"skipped_small", 1}, {"skipped_format", 2}}},
        {R"({"auto_resume_index": true, "scan_option": {"image_formats": ["JPG", "HEIF", "TIF"]}})", 3u,
         {{"skipped", 1}, {"skipped_small", 1}}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.config);
        const auto db = work.path() / fmt::format("library-{}.db", run.rows);
        prepare_library(db, photos, run.config);
        test::Program program(work.path() / fmt::format("run-{}", run.rows));
        // The time zone is set for the child alone, so the expected offset does not depend on the
        // machine that runs the test.
        ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TZ", "America/New_York"}}));
        server::test::WsClient ws(program.port());
        ASSERT_NE(ws.reply.status, 0);
        const auto end = pass_end(ws);
        ASSERT_TRUE(end.is_object()) << "no final extract event";
        for (const char* key : {"skipped", "skipped_small", "skipped_format"}) {
            // A count missing on either side is read as 0, so the second run can leave out
            // skipped_format.
            EXPECT_EQ(end.value(key, 0), run.passed_over.value(key, 0)) << key << ": " << end.dump();
        }
        EXPECT_EQ(paths_in(db).size(), run.rows);
        const auto output = program.output();
        // Only the file that is not a picture is called damaged.
        EXPECT_NE(output.find("broken.jpg: its picture size cannot be read"), std::string::npos) << output;
        EXPECT_EQ(output.find("phone.heif: its picture size"), std::string::npos) << output;
        EXPECT_EQ(output.find("scan.tif: its picture size"), std::string::npos) << output;
        // Each picture passed over is named once, with why.
        const auto named = [&](const std::string& text) {
            std::size_t n = 0;
            for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(named("passed over " + (photos / "small.jpg").string() + ": 96 x 41 is below the minimum size"), 1u)
            << output;
        for (const char* name : {"phone.heif", "scan.tif"}) {
            // With three rows expected both formats are enabled, so neither file may be called
            // passed over; otherwise each is named once.
            EXPECT_EQ(named("passed over " + (photos / name).string() + ": its picture format is not enabled"),
                      run.rows == 3 ? 0u : 1u)
                << name << "\n" << output;
        }

        // The camera's clock, at New York's offset of that day, is the day counted.
        EXPECT_EQ(value_of(db, "SELECT date_time FROM images WHERE name = '11-tests.jpg'"),
                  "2007-09-03T16:03:45-04:00");
        // One photo on that day in both runs: the HEIF and the TIFF add nothing to 2007 when they
        // are indexed.
        EXPECT_EQ(get_json(program, "/api/images/datetime/year/2007"),
                  nlohmann::json::parse(R"([{"date": "2007-09-03", "count": 1}])"));
        if (run.rows == 3) {
            EXPECT_EQ(value_of(db, "SELECT width || 'x' || height FROM images WHERE name = 'phone.heif'"), "640x426");
            EXPECT_EQ(value_of(db, "SELECT width || 'x' || height FROM images WHERE name = 'scan.tif'"), "300x200");
            for (const char* name : {"phone.heif", "scan.tif"}) {
                // Both values of raw must give a picture that can be decoded, although the files
                // are neither JPEG nor PNG.
                for (const char* raw : {"false", "true"}) {
                    SCOPED_TRACE(std::string(name) + " raw=" + raw);
                    const auto target = fmt::format("/api/utils/file/thumbnail?path={}&raw={}",
                                                    (photos / name).string(), raw);
                    auto reply = server::test::request(program.port(), "GET", target,
                                                       {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
                    ASSERT_EQ(reply.status, 200) << reply.body;
                    // Decoding the body shows that real image data came back, which the status
                    // alone would not.
                    auto image = image_ops::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()),
                                                             reply.body.size()));
                    ASSERT_TRUE(image) << image.error().describe();
                    // Landscape pictures stay landscape.
                    EXPECT_GT(image->width, image->height);
                }
            }
        } else {
            // Asked only in this run, where the camera photo is the only row and so its year the
            // only one.
            EXPECT_EQ(get_json(program, "/api/images/datetime/years"), nlohmann::json::parse(R"(["2007"])"));
        }
        program.kill(SIGTERM);
    }
}

}  // namespace
}  // namespace tesvani::image_task
