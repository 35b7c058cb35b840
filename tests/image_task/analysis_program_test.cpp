// The analysis as the running program does it: a pass over a folder, then colour search, the
// recognised text and the thumbnails, and a photo reset through the API analysed again.
#include "database/connection.h"
#include "database/database.h"
#include "image_task/program.h"
#include "image_ops/open.h"
#include "image_task/pool/analysis_fixture.h"
#include "support/text_pages.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace tesvani::image_task {
namespace {

namespace fs = std::filesystem;

// Opens a fresh read-only connection for each query, so a poll sees what the running program has
// committed by then. A failed open, a failed query, a missing row and a value that is not text all
// give nullopt. Counts and ids are therefore cast to TEXT in the SQL, as a plain integer would
// look like no answer.
std::optional<std::string> value_of(const fs::path& db, const std::string& sql, const database::Params& params = {}) {
    auto pool = database::Connection::open(database::read_only_options("sqlite://" + db.string() + "?mode=ro"));
    if (!pool) return std::nullopt;
    auto value = pool->query_value(sql, params);
    (void)pool->close();
    if (!value || !*value || !(*value)->text()) return std::nullopt;
    return *(*value)->text();
}

// The steps build on each other: the library is seeded before the program starts, the searches
// need the finished first pass, and the reset needs a photo that already has colours.
TEST(AnalysisProgram, IndexesAFolderSoThatColourAndTextCanBeFoundAndAnalysesAResetPhotoAgain) {
    test::init_images();
    test::TempDir work;
    const fs::path photos = work.path() / "photos";
    fs::create_directories(photos);
    const auto red = test::write_bytes(work, "photos/red.jpg", test::encode(test::picture(640, 480, {230, 20, 20}), ".jpg"));
    const auto blue = test::write_bytes(work, "photos/blue.jpg", test::encode(test::picture(640, 480, {20, 40, 220}), ".jpg"));
    // Taken a little askew, as a hand-held photo of a page is.
    const auto page = test::render_lines("page", {"Tesvani 2024"}, 48);
    const auto text = test::write_bytes(work, "photos/text.png", test::encode(test::turn(page.image, 3.0), ".png"));

    const fs::path db = work.path() / "library.db";
    {
        auto pool = database::open_library("sqlite://" + db.string());
        ASSERT_TRUE(pool) << pool.error().describe();
        ASSERT_TRUE(pool->execute("INSERT INTO folders (name, path, created_at) VALUES ('photos', ?, '2024-01-01T00:00:00Z')",
                                  {photos.generic_string()}));
        // No request starts the first pass. The program finds this flag set to true, together with
        // auto_resume_index in the config, when it opens the library.
        ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, status, created_at) VALUES ('task_tracking', 'true', 0, "
                                  "'2024-01-01T00:00:00Z')"));
        ASSERT_TRUE(pool->execute("INSERT INTO kv (key, value, status, created_at) VALUES ('config', ?, 0, "
                                  "'2024-01-01T00:00:00Z')",
                                  {R"({"auto_resume_index": true})"}));
        // The seeding connection is closed before the program opens the same database file.
        ASSERT_TRUE(pool->close());
    }
    test::Program program(work.path() / "run");
    ASSERT_TRUE(program.start({{"TESVANI_DATABASE_URL", "sqlite://" + db.string()}, {"TESVANI_DISABLE_WATCH", "1"}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Both conditions are needed: three rows with colours show that the photos were reached, and
    // the flag at false shows that the pass has ended. A query that fails gives nullopt, which
    // equals neither text, so the loop simply tries again.
    auto analysed = [&] {
        return value_of(db, "SELECT CAST(COUNT(*) AS TEXT) FROM images WHERE colors IS NOT NULL") == "3" &&
               value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") == "false";
    };
    while (!analysed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Asked once more after the loop, which may have ended by timeout; the program's log then
    // explains the failure.
    ASSERT_TRUE(analysed()) << test::read_file(work.path() / "run" / "program.log");

    // The colour's # is written as %23, since a bare # would begin a URL fragment and cut the
    // value off.
    auto reply = server::test::request(program.port(), "GET", "/api/images/items/color?color=%23FF0000",
                                       {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto rows = nlohmann::json::parse(reply.body);
    std::vector<std::string> found;
    // Rows are accepted either as a bare array or under "data".
    for (const auto& row : rows.is_array() ? rows : rows["data"]) found.push_back(row["path"].get<std::string>());
    EXPECT_NE(std::find(found.begin(), found.end(), red.string()), found.end()) << reply.body;
    EXPECT_EQ(std::find(found.begin(), found.end(), blue.string()), found.end()) << reply.body;

    const auto ocr = value_of(db, "SELECT ocr FROM images WHERE path = ?", {text.string()});
    ASSERT_TRUE(ocr);
    EXPECT_NE(ocr->find("2024"), std::string::npos) << *ocr;
    // Each word must lead to the text photo and not to the red one, so a search that returned the
    // whole library would fail.
    for (const char* word : {"Tesvani", "2024"}) {
        reply = server::test::request(program.port(), "GET", std::string("/api/images/items/search/content?search=") + word,
                                      {{"Host", "127.0.0.1:" + std::to_string(program.port())}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto hits = nlohmann::json::parse(reply.body);
        std::vector<std::string> paths;
        for (const auto& row : hits.is_array() ? hits : hits["data"]) paths.push_back(row["path"].get<std::string>());
        EXPECT_NE(std::find(paths.begin(), paths.end(), text.string()), paths.end()) << word << ": " << reply.body;
        EXPECT_EQ(std::find(paths.begin(), paths.end(), red.string()), paths.end()) << word << ": " << reply.body;
    }

    std::size_t thumbnails = 0;
    for (const auto& entry : fs::directory_iterator(work.path() / "run" / "cache" / "thumb")) {
        auto image = image_ops::image_open_buff(test::read_bytes(entry.path()));
        ASSERT_TRUE(image) << entry.path();
        EXPECT_LE(std::max(image->width, image->height), 144u);
        ++thumbnails;
    }
    // The count keeps the loop above from passing on an empty directory.
    EXPECT_EQ(thumbnails, 3u);

    // A reset photo is restored and analysed again by the pass the route starts.
    const auto red_id = value_of(db, "SELECT CAST(id AS TEXT) FROM images WHERE path = ?", {red.string()});
    ASSERT_TRUE(red_id);
    {
        auto pool = database::open_library("sqlite://" + db.string());
        ASSERT_TRUE(pool) << pool.error().describe();
        // Clearing the colours matters as much as marking the row deleted: with the first pass's
        // colours left in place, the wait below could end before any new analysis.
        ASSERT_TRUE(pool->execute("UPDATE images SET colors = '[]', deleted_at = '2024-02-01 00:00:00' WHERE id = ?",
                                  {std::stoi(*red_id)}));
        ASSERT_TRUE(pool->close());
    }
    // The id is spliced in as a number, so photo 1 gives the body {"id":[1]}.
    reply = server::test::request(program.port(), "POST", "/api/images/reset",
                                  {{"Host", "127.0.0.1:" + std::to_string(program.port())},
                                   {"Content-Type", "application/json"}},
                                  R"({"id":[)" + *red_id + "]}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A row still marked deleted, one with NULL colours and one with '[]' all come out as "[]" and
    // count as unfinished. The flag alone would not do, because it may still read false from the
    // first pass.
    auto analysed_again = [&] {
        return value_of(db, "SELECT colors FROM images WHERE id = ? AND deleted_at IS NULL",
                        {std::stoi(*red_id)})
                   .value_or("[]") != "[]" &&
               value_of(db, "SELECT value FROM kv WHERE key = 'task_tracking'") == "false";
    };
    const auto again = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!analysed_again() && std::chrono::steady_clock::now() < again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A failed EXPECT does not leave the test, so the program is still told to stop.
    EXPECT_TRUE(analysed_again()) << test::read_file(work.path() / "run" / "program.log");
    program.kill(SIGTERM);
}

}  // namespace
}  // namespace tesvani::image_task
