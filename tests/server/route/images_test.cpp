/*
 * Sends HTTP requests to a running server and checks the status, headers and body of the image
 * routes, along with the rows and files left behind. The fixture gives each of its tests a new
 * server over its own temporary database. Images are created through the API, so their ids come
 * from replies, while faces, virtual directories and damaged column values are written by SQL on
 * the fixture's connection to the same database. Later requests in a test build on the state
 * earlier ones left, so their order matters. One test skips the server and calls the status
 * handler directly with a hand-made tracker.
 */
#include "server/route/images/lists.h"

#include "database/connection.h"
#include "image_meta/color.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/server.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"

#include "server/client.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tesvani::server::route::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The default headers of call(). Tests about content types pass their own instead.
const Headers JSON_TYPE{{"Content-Type", "application/json"}};

// A real server on a loopback port over a temporary library database.
class ImagesApi : public testing::Test {
protected:
    // Opens a second connection to the temporary database, pairs it with the fixture's own and
    // starts the server on the pair. A failed ASSERT returns from here with server_ still null.
    void SetUp() override {
        database::PoolOptions pool;
        pool.url = db_.url(false);
        auto read_only = database::Connection::open(pool);
        ASSERT_TRUE(read_only) << read_only.error().describe();
        ext_ = std::make_unique<DatabaseConnectionExt>(
            DatabaseConnectionExt{db_.connection(), *read_only});
        ServerOptions options;
        // Port 0 lets the system pick a free port, so tests can run side by side. Requests must
        // ask server_->port() for the real number.
        options.port = 0;
        options.handler_threads = 4;
        // The server gets a plain pointer, so ext_ has to outlive it.
        options.db = ext_.get();
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
    }

    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, when there may be no server to
        // stop.
        if (server_) server_->stop();
    }

    // Sends one request below /api/images, so an empty target means the root list. With an empty
    // body the headers are dropped, even ones passed explicitly, unless the method is POST or PUT:
    // call("GET", "/count") sends no Content-Type, while call("POST", "/count") still sends the
    // JSON one.
    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                   const Headers& headers = JSON_TYPE) {
        return test::request(server_->port(), method, fmt::format("/api/images{}", target),
                             body.empty() && method != "POST" && method != "PUT" ? Headers{}
                                                                                  : headers,
                             body);
    }

    // Creates an image through the API and returns its id.
    std::int32_t create(const std::string& name, const std::string& path, const std::string& hash,
                        json extra = json::object()) {
        // These are the fields a test needs for an accepted record; leaving out mime, for example,
        // gives 422. The folder is derived from the path, so "/lib/a.jpg" yields "/lib".
        json body{{"name", name},      {"path", path}, {"folder", fs::path(path).parent_path().string()},
                  {"mime", "image/jpeg"}, {"size", 10}, {"file_hash", hash}};
        // Keys in extra are added to the body and win over the defaults above.
        body.update(extra);
        auto reply = call("POST", "", body.dump());
        // ASSERT cannot be used in a function that returns a value. After a bad status the lookup
        // of "id" below may throw, which also ends the test.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body).at("id").get<std::int32_t>();
    }

    // Fetches a target that must answer 200 and returns the parsed body. It serves bare numbers
    // such as the count too, since these are valid JSON.
    json get_json(std::string_view target) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body);
    }

    // Writes straight to the database, past the checks of the API. A failure returns from this
    // helper only; the calling test is marked failed but goes on.
    void sql(const std::string& text, const database::Params& params = {}) {
        auto done = db_.connection().execute(text, params);
        ASSERT_TRUE(done) << done.error().describe();
    }

    // Keeps the order of the rows, so a test that does not care about order must sort the result
    // before comparing.
    static std::vector<std::string> names(const json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.at("name").get<std::string>());
        return out;
    }

    // Members are built before SetUp and destroyed after TearDown, so both variables are
    // overridden for the server's whole life. The requests here carry no credentials.
    tesvani::test::ScopedEnv no_user_{auth::settings::USERNAME_VARIABLE, std::nullopt};
    tesvani::test::ScopedEnv no_password_{auth::settings::PASSWORD_VARIABLE, std::nullopt};
    tesvani::test::TempDatabase db_;
    // Members are destroyed in reverse order: server_ goes first, then the connections it points
    // to, then the database. Keep this order of declarations.
    std::unique_ptr<DatabaseConnectionExt> ext_;
    std::unique_ptr<Server> server_;
};

// Errors raised by the handlers are JSON, unlike refusals while reading the request, which are
// plain text. The header is checked before parsing so that a mix-up shows clearly.
json error_body(const HttpReply& reply) {
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    return json::parse(reply.body);
}

TEST_F(ImagesApi, RecordRoutesCreateReadAndUpdate) {
    // The body carries an id of its own, which the route must ignore in favour of the one the
    // database assigns.
    const auto id = create("a", "/lib/a.jpg", "h1",
                           {{"rating", 3}, {"features", {0.5, 0.25}}, {"id", 999}});
    EXPECT_NE(id, 999);

    auto row = get_json(fmt::format("/{}", id));
    EXPECT_EQ(row.at("id"), id);
    EXPECT_EQ(row.at("features"), json({0.5, 0.25}));
    EXPECT_FALSE(row.at("created_at").is_null());
    // A new record has no update time; the PUT further down is what sets it.
    EXPECT_TRUE(row.at("updated_at").is_null());
    // Pins the number of members in a record. Adding or dropping one in the reply means changing
    // this number too.
    EXPECT_EQ(row.size(), 32u);
    // The list never carries the feature vectors.
    EXPECT_TRUE(get_json("").at(0).at("features").is_null());

    json change{{"name", "b"},   {"path", "/lib/b.jpg"}, {"folder", "/lib"},
                {"mime", "image/png"}, {"size", 11}, {"file_hash", "h2"}, {"rating", nullptr}};
    auto updated = call("PUT", fmt::format("/{}", id), change.dump());
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(json::parse(updated.body), json({{"message", "ok"}}));
    row = get_json(fmt::format("/{}", id));
    EXPECT_EQ(row.at("name"), "b");
    EXPECT_EQ(row.at("mime"), "image/png");
    EXPECT_EQ(row.at("rating"), 3) << "a null field leaves its column alone";
    EXPECT_FALSE(row.at("updated_at").is_null());

    struct Failure {
        const char* name;
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string message;
    };
    // Name, hash and size differ from the stored record, so the clash comes from the path, which
    // the PUT above has just moved to /lib/b.jpg.
    const json same_path{{"name", "c"}, {"path", "/lib/b.jpg"}, {"folder", "/lib"},
                         {"mime", "image/jpeg"}, {"size", 1}, {"file_hash", "h3"}};
    // An unknown id answers 500 with a message, not 404. The three messages are compared in full,
    // so their wording is part of what clients see.
    const Failure failures[] = {
        {"unknown id", "GET", "/999999", "", 500,
         "RecordNotFound Error: images - 999999资源不存在!"},
        {"update of an unknown id", "PUT", "/999999", change.dump(), 500,
         "None of the records are updated"},
        {"same path twice", "POST", "", same_path.dump(), 500, "今日记录已添加！"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        auto reply = call(f.method, f.target, f.body);
        EXPECT_EQ(reply.status, f.status);
        EXPECT_EQ(error_body(reply), json({{"message", f.message}, {"from", "server"}}));
    }
    auto no_mime = call("POST", "", R"({"name":"d","path":"/d","folder":"/","size":1,"file_hash":"x"})");
    EXPECT_EQ(no_mime.status, 422);
    // Still one row: neither the refused duplicate nor the body without mime stored anything.
    EXPECT_EQ(call("GET", "/count").body, "1");
}

TEST_F(ImagesApi, ListFiltersPagesAndOrders) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 25; ++i) {
        ids.push_back(create(fmt::format("img{:02}", i), fmt::format("/lib/{:02}.jpg", i),
                             fmt::format("h{}", i)));
    }
    // Soft-deletes img00 to img02, leaving 22 live rows out of 25.
    for (int i : {0, 1, 2}) EXPECT_EQ(call("PATCH", fmt::format("/{}", ids[i])).status, 200);

    auto first = get_json("");
    // Without a limit a page holds 20 rows, so 5 of the 25 are left for the next one.
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first.at(0).at("name"), "img24") << "newest first, soft-deleted rows included";

    struct Case {
        const char* target;
        std::size_t rows;
        const char* first_name;
    };
    // Pages count from 0: with limit=5, page 4 skips 20 rows and returns the last 5, and page 5 is
    // empty. A limit of -1 lifts the limit. The name filter matches part of a name, so img1 finds
    // img10 to img19. A bare order_by=name sorts descending: page 1 skips img24 to img05 and
    // starts at img04. The plus is sent as %2B because a raw + in a query reads as a space.
    const Case cases[] = {
        {"?deleted=true", 3, nullptr},
        {"?deleted=false&limit=100", 22, nullptr},
        {"?limit=5&page=4", 5, nullptr},
        {"?limit=5&page=5", 0, nullptr},
        {"?limit=-1", 25, nullptr},
        {"?name=img1&limit=100", 10, nullptr},
        {"?order_by=asc:name", 20, "img00"},
        {"?order_by=%2Bname", 20, "img00"},
        {"?order_by=-name", 20, "img24"},
        {"?order_by=name&page=1", 5, "img04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto rows = get_json(c.target);
        EXPECT_EQ(rows.size(), c.rows);
        // A null first_name means only the number of rows is checked. The empty test keeps at(0)
        // from throwing when a count was already wrong.
        if (c.first_name != nullptr && !rows.empty()) {
            EXPECT_EQ(rows.at(0).at("name"), c.first_name);
        }
    }
    for (const auto& row : get_json("?deleted=true")) EXPECT_FALSE(row.at("deleted_at").is_null());

    // Without the deleted filter the count covers live and soft-deleted rows alike, as the list
    // does.
    EXPECT_EQ(call("GET", "/count").body, "25");
    EXPECT_EQ(call("GET", "/count?deleted=true").body, "3");
    EXPECT_EQ(call("GET", "/count?deleted=false").body, "22");

    // POST /count answers the live rows of the ids by path, not a count.
    auto found = call("POST", "/count", json({{"id", {ids[7], ids[0], ids[5], 424242}}}).dump());
    EXPECT_EQ(found.status, 200);
    // Of the four ids asked for, img00 is soft-deleted and 424242 does not exist; both are left
    // out without an error. The other two come back in path order although img07 was asked for
    // first.
    EXPECT_EQ(names(json::parse(found.body)), (std::vector<std::string>{"img05", "img07"}));
    // An empty id list is a valid question here, with an empty answer; /remove refuses the same
    // body.
    EXPECT_EQ(call("POST", "/count", R"({"id":[]})").body, "[]");
}

TEST_F(ImagesApi, SoftDeleteRestoreAndRemoval) {
    const auto a = create("a", "/lib/a.jpg", "ha");
    const auto b = create("b", "/lib/b.jpg", "hb");
    const auto c = create("c", "/lib/c.jpg", "hc");
    // The face belongs to image a through the shared file_hash 'ha'; no image id is stored with
    // it. Its deleted_at starts out null.
    sql("INSERT INTO faces (path, person_id, features, b_box, file_hash, rgba_hash, face_hash, "
        "created_at) VALUES ('/crop/a.png', NULL, '[]', '[]', 'ha', 'r', 'fa', "
        "'2024-01-01T00:00:00Z')");
    // Works because GET by id still returns a soft-deleted row. Once a row is removed for good the
    // GET fails, so this must not be asked about it.
    auto deleted = [&](std::int32_t id) {
        return !get_json(fmt::format("/{}", id)).at("deleted_at").is_null();
    };
    const json ok{{"message", "ok"}};

    EXPECT_EQ(json::parse(call("PATCH", fmt::format("/{}", a)).body), ok);
    EXPECT_TRUE(deleted(a));
    // HEAD /:id restores the image, not its faces; the reply has no body.
    auto head = call("HEAD", fmt::format("/{}", a));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(deleted(a));
    // The face was inserted live, so a date here shows two things: PATCH on the image soft-deleted
    // its face too, and the restore did not bring it back.
    auto face = db_.connection().query_value("SELECT deleted_at FROM faces WHERE file_hash = 'ha'");
    // Both layers of the result are tested before the value is read; a null column is a value of
    // its own, told apart by is_null().
    ASSERT_TRUE(face && *face);
    EXPECT_FALSE((*face)->is_null());

    EXPECT_EQ(json::parse(call("POST", "/disable", json({{"id", {a, b}}}).dump()).body), ok);
    EXPECT_TRUE(deleted(a) && deleted(b));
    // HEAD on the root restores every soft-deleted image at once, here a and b.
    EXPECT_EQ(call("HEAD", "").status, 200);
    EXPECT_FALSE(deleted(a) || deleted(b));

    // Changing, deleting or restoring an unknown id counts as done and answers 200, whereas GET
    // and PUT answer 500.
    for (const char* method : {"PATCH", "DELETE", "HEAD"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, "/777777").status, 200);
    }

    // DELETE by id removes the row for good, and a is live at this point, so no soft delete has to
    // come first.
    EXPECT_EQ(json::parse(call("DELETE", fmt::format("/{}", a)).body), ok);
    EXPECT_EQ(call("GET", fmt::format("/{}", a)).status, 500);

    // An empty list is an error for /remove, not a request to do nothing.
    auto empty = call("POST", "/remove", R"({"id":[]})");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(error_body(empty).at("message"), "请选择要删除的记录！");
    EXPECT_EQ(json::parse(call("POST", "/remove", json({{"id", {b}}}).dump()).body), ok);
    // Of a, b and c only c is left.
    EXPECT_EQ(call("GET", "/count").body, "1");

    // DELETE on the root empties the recycle bin only; the filter keys do not narrow it.
    const auto d = create("d", "/other/d.jpg", "hd");
    EXPECT_EQ(call("PATCH", fmt::format("/{}", d)).status, 200);
    // The deleted image lies under /other, outside the filter, and is removed all the same, while
    // c, live and inside /lib, stays. The count of 1 and the read of c below check both halves.
    EXPECT_EQ(json::parse(call("DELETE", "?path=/lib").body), ok);
    EXPECT_EQ(call("GET", "/count").body, "1");
    EXPECT_EQ(get_json(fmt::format("/{}", c)).at("name"), "c");
}

TEST_F(ImagesApi, DeleteMissingKeepsRowsWhoseFilesExist) {
    const fs::path folder = db_.dir() / "photos";
    fs::create_directories(folder);
    // Only kept.jpg is written; gone.jpg exists as a database row alone. The unnamed stream closes
    // at the end of the statement, so the file is complete before the request.
    std::ofstream(folder / "kept.jpg") << "x";
    create("kept", (folder / "kept.jpg").string(), "hk");
    create("gone", (folder / "gone.jpg").string(), "hg");
    // Shares the hash 'hg' with the image whose file is absent, so it should vanish together with
    // that row.
    sql("INSERT INTO faces (path, person_id, features, b_box, file_hash, rgba_hash, face_hash, "
        "created_at) VALUES ('/crop/g.png', NULL, '[]', '[]', 'hg', 'r', 'fg', "
        "'2024-01-01T00:00:00Z')");

    EXPECT_EQ(call("DELETE", "/missing").status, 200);
    EXPECT_EQ(names(get_json("")), std::vector<std::string>{"kept"});
    auto faces = db_.connection().query_value("SELECT COUNT(*) FROM faces");
    ASSERT_TRUE(faces && *faces);
    EXPECT_EQ((*faces)->integer(), 0) << "faces of removed content go with it";
}

// The reply and the library agree: a photo that cannot go to the trash keeps its rows.
TEST_F(ImagesApi, AFailedTrashMoveRemovesNothing) {
    const fs::path share = db_.dir() / "share";
    // Must be set before anything in the process asks GLib for the user data folder, because GLib
    // keeps its first answer.
    const tesvani::test::ScopedEnv data_home("XDG_DATA_HOME", share.string());
    // The trash folder is read once per process: another test may have fixed it elsewhere.
    if (fs::path(g_get_user_data_dir()) != share) GTEST_SKIP() << "the trash folder was read before";
    const fs::path folder = db_.dir() / "photos";
    fs::create_directories(folder);
    std::ofstream(folder / "a.jpg") << "photo a";
    std::ofstream(folder / "b.jpg") << "photo b";
    // The rating marks this row, so the check after the failed request can tell that the row
    // itself survived, not just that the totals match.
    const auto a = create("a", (folder / "a.jpg").string(), "ha", {{"rating", 5}});
    const auto b = create("b", (folder / "b.jpg").string(), "hb");
    sql("INSERT INTO faces (path, person_id, features, b_box, file_hash, rgba_hash, face_hash, "
        "created_at) VALUES ('/crop/a.png', NULL, '[]', '[]', 'ha', 'r', 'fa', '2024-01-01T00:00:00Z')");
    // The files counter is set to 2 by hand to match the two entries inserted below. Those use
    // parent_id 1, relying on this being the first directory in a new database.
    sql("INSERT INTO virtual_directories (name, parent_id, files, created_at) VALUES ('mine', 0, 2, "
        "'2024-01-01T00:00:00Z')");
    // The path comes from the hash without its first letter: "ha" gives "a.jpg", the same file
    // image a points to.
    for (const char* hash : {"ha", "hb"}) {
        sql("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) VALUES (1, ?, ?, ?, "
            "'2024-01-01T00:00:00Z')",
            {std::string(hash), (folder / (std::string(hash).substr(1) + ".jpg")).string(), std::string(hash)});
    }
    // Returns -1 when the query fails or gives no integer, a number none of the expected counts
    // can equal.
    auto count = [&](const std::string& sql_text) {
        auto value = db_.connection().query_value(sql_text);
        return value && *value ? (*value)->integer().value_or(-1) : -1;
    };
    // Reads a whole file. A file that cannot be opened reads as an empty string, which then fails
    // the comparison with its text.
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // No trash can be made where a file stands in its way.
    fs::create_directories(share);
    // A regular file named Trash sits where the trash directory would have to be created, so
    // moving a photo there fails.
    std::ofstream(share / "Trash") << "in the way";
    const std::string body = json({{"id", {a, b}}}).dump();
    auto failed = call("POST", "/remove?deleted=true", body);
    EXPECT_EQ(failed.status, 500);
    // The error names the photo that could not be moved, so the user can tell which one stopped
    // the request.
    EXPECT_NE(failed.body.find((folder / "a.jpg").string()), std::string::npos) << failed.body;
    // From here to the file reads, each kind of state the removal touches is checked: images,
    // faces, directory entries, the directory's counter and the photos. One failed move must leave
    // them all as they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE rating = 5"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 2);
    EXPECT_EQ(count("SELECT files FROM virtual_directories"), 2);
    EXPECT_EQ(read(folder / "a.jpg"), "photo a");
    EXPECT_EQ(read(folder / "b.jpg"), "photo b");

    // With the trash reachable the same request removes both.
    fs::remove(share / "Trash");
    EXPECT_EQ(call("POST", "/remove?deleted=true", body).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 0);
    // The counter follows the entries: removing both takes it from 2 to 0.
    EXPECT_EQ(count("SELECT files FROM virtual_directories"), 0);
    // The trash keeps moved files in its "files" folder, here under their own name and with their
    // content intact.
    EXPECT_EQ(read(share / "Trash" / "files" / "a.jpg"), "photo a");
}

TEST_F(ImagesApi, ReadersRefuseWithPlainText) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        Headers headers;
        const char* body;
        int status;
        const char* text_start;
    };
    const Headers plain{{"Content-Type", "text/plain"}};
    // The status tells how far reading got: 400 for a query, path or JSON text that does not
    // parse, 415 for a wrong or absent content type, 422 for sound JSON of the wrong shape.
    // Repeated members count as a parse error. Ids are signed 32-bit, so 2147483648 is one past
    // the largest. The /items/faces case with a bad limit also lacks a content type, and its 400
    // shows that the query is judged first.
    const Case cases[] = {
        {"negative page", "GET", "?page=-1", {}, "", 400, "Failed to deserialize query string: "},
        {"empty limit", "GET", "?limit=", {}, "", 400, "Failed to deserialize query string: "},
        {"boolean not true or false", "GET", "/count?deleted=1", {}, "", 400,
         "Failed to deserialize query string: "},
        {"id not a number", "GET", "/abc", {}, "", 400, "Invalid URL: "},
        {"id past 32 bits", "GET", "/2147483648", {}, "", 400, "Invalid URL: "},
        {"no content type", "POST", "/count", {}, R"({"id":[1]})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"text content type", "POST", "/count", plain, R"({"id":[1]})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"malformed json", "POST", "/count", JSON_TYPE, R"({"id":)", 400,
         "Failed to parse the request body as JSON"},
        {"empty body", "POST", "/count", JSON_TYPE, "", 400,
         "Failed to parse the request body as JSON"},
        {"element of the wrong type", "POST", "/count", JSON_TYPE, R"({"id":[1,"2"]})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {"id past 32 bits in a body", "POST", "/count", JSON_TYPE, R"({"id":[2147483648]})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {"missing id", "POST", "/count", JSON_TYPE, "{}", 422,
         "Failed to deserialize the JSON body into the target type"},
        {"query read before the body", "POST", "/items/faces?limit=x", {}, "nonsense", 400,
         "Failed to deserialize query string: "},
        {"id list given twice", "POST", "/count", JSON_TYPE, R"({"id":[1],"id":[2]})", 400,
         "Failed to parse the request body as JSON"},
        {"face list given twice", "POST", "/items/faces", JSON_TYPE, R"({"id":[1],"id":[2]})", 400,
         "Failed to parse the request body as JSON"},
        {"record member given twice", "POST", "", JSON_TYPE,
         R"({"name":"a","path":"/p/a.jpg","folder":"/p","mime":"image/jpeg","size":1,"file_hash":"h","size":2})",
         400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bypasses call(), which would drop the headers of a GET without a body and hide exactly
        // what these cases vary.
        auto reply = test::request(server_->port(), c.method, fmt::format("/api/images{}", c.target),
                                   c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(reply.body.rfind(c.text_start, 0), 0u) << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
    EXPECT_NE(call("POST", "/count", "{}").body.find("missing field `id`"), std::string::npos);
    // page is unsigned, so the minus sign is an invalid digit, while limit accepts negatives and
    // complains only when 20 digits overflow its type. Booleans must be lower case.
    const std::pair<const char*, const char*> messages[] = {
        {"?limit=", "cannot parse integer from empty string"},
        {"?page=-1", "invalid digit found in string"},
        {"?page=1&page=2", "duplicate field `page`"},
        {"?limit=99999999999999999999", "number too large to fit in target type"},
        {"?limit=-99999999999999999999", "number too small to fit in target type"},
        {"/items/dir/1?by_hash=TRUE", "provided string was not `true` or `false`"},
    };
    for (const auto& [target, message] : messages) {
        SCOPED_TRACE(target);
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 400);
        EXPECT_NE(reply.body.find(message), std::string::npos) << reply.body;
    }
    // The database is empty, so the count of 0 says little; the proof is the status 200 that
    // get_json checks.
    EXPECT_EQ(get_json("?limit=%2B3").size(), 0u) << "a leading + reads";
    // The array form and a charset parameter are both accepted.
    auto array_form = call("POST", "/count", "[[1,2,3]]",
                           {{"Content-Type", "application/json; charset=utf-8"}});
    // In the array form the outer array stands for the object and its first element for the id
    // member.
    EXPECT_EQ(array_form.status, 200) << array_form.body;

    // A raw connection is needed to announce a length that is never sent. 268435457 is one byte
    // over 256 MiB, and only a single "{" follows the headers (doubled for fmt), so the refusal
    // has to come from the announced length.
    test::Connection big(server_->port());
    big.send(fmt::format("POST /api/images/count HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                         "application/json\r\nContent-Length: 268435457\r\n\r\n{{",
                         server_->port()));
    auto too_large = big.read_reply();
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");
}

// Nesting depth is limited when a record is read, so that 60,000 open brackets end in a 400 and
// not in runaway recursion.
TEST_F(ImagesApi, DeeplyNestedFeaturesAreRefusedBeforeStoring) {
    const std::string record =
        R"({"name":"a","path":"/p/a.jpg","folder":"/p","mime":"image/jpeg","size":1,"file_hash":"h","features":)";
    auto deep = call("POST", "", record + std::string(60'000, '[') + std::string(60'000, ']') + "}");
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body.rfind("Failed to parse the request body as JSON", 0), 0u) << deep.body;
    // The count body is the bare number 0, so nothing of the refused record was stored.
    EXPECT_EQ(get_json("/count"), 0);

    // Nesting within the limit is stored and read back as it was.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    auto stored = call("POST", "", record + nested + "}");
    ASSERT_EQ(stored.status, 200) << stored.body;
    auto id = json::parse(stored.body).at("id").get<std::int32_t>();
    EXPECT_EQ(get_json(fmt::format("/{}", id)).at("features"), json::parse(nested));

    // A row written by an older build with deeper nesting is served as text, not walked.
    sql("UPDATE images SET features = ? WHERE id = ?",
        {std::string(60'000, '[') + std::string(60'000, ']'), id});
    EXPECT_TRUE(get_json(fmt::format("/{}", id)).at("features").is_string());
}

TEST_F(ImagesApi, PathsAnswerOnlyTheirMethods) {
    create("a", "/lib/a.jpg", "ha");
    // HEAD on a path without a HEAD route runs its GET handler and sends no body.
    auto head = call("HEAD", "/count");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // This is the length of the body GET would have sent, the single character "1" for one image,
    // not the count itself.
    EXPECT_EQ(head.header("content-length").value_or(""), "1");

    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    };
    // Allow is compared as exact text, order included. /missing is matched as a route of its own,
    // not as an id, and /7 needs no image 7, since the method is refused before a lookup. HEAD is
    // absent from the list for /count although it is answered there.
    const Case cases[] = {
        {"GET", "/disable", "POST"},
        {"GET", "/items/faces", "POST"},
        {"PUT", "/count", "GET,POST"},
        {"POST", "/missing", "DELETE"},
        {"POST", "/7", "GET,HEAD,PUT,DELETE,PATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
        auto reply = call(c.method, c.target, "{}");
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.header("allow").value_or(""), c.allow);
    }
}

TEST_F(ImagesApi, ColourListComparesSnappedHues) {
    const auto red = image_meta::color::hex_color("#FF0000").second;
    const auto blue = image_meta::color::hex_color("#0000FF").second;
    // If both snapped to the same hue the cases below could not tell red from blue.
    ASSERT_NE(red[0], blue[0]);
    create("red", "/lib/r.jpg", "hr", {{"colors", {"#FF0000", "#808080"}}});
    // Mixes the short form, a slightly darker red and a blue. The first two should both match a
    // red query, so this image is expected twice there.
    create("reds", "/lib/rr.jpg", "hrr", {{"colors", {"#F00", "#E80000", "#0000FF"}}});
    // Stores the colour as three numbers in place of a hex string; it must match like the
    // "#FF0000" it was computed from.
    create("red hsl", "/lib/rh.jpg", "hrh", {{"colors", {{red[0], red[1], red[2]}}}});
    create("blue", "/lib/b.jpg", "hb", {{"colors", {"#0000ff", "#00F"}}});
    create("grey", "/lib/g.jpg", "hg", {{"colors", {"#808080"}}});
    create("none", "/lib/n.jpg", "hn");
    create("empty", "/lib/e.jpg", "he", {{"colors", json::array()}});
    // None of these entries is a usable colour, and the image should match no query, without
    // failing the request for the others.
    create("invalid", "/lib/i.jpg", "hi",
           {{"colors", {"#GG0000", "#12345", "red", 42, json{{"hex", "#FF0000"}}, {1, 2}}}});
    const auto broken = create("broken", "/lib/x.jpg", "hx");
    // Here the whole column is unreadable, not just an entry; the list must still answer for the
    // other images.
    sql("UPDATE images SET colors = 'not json' WHERE id = ?", {broken});

    struct Case {
        const char* query;
        std::vector<std::string> expected;  // one name per matching colour, sorted
    };
    // %23 is an encoded "#", which would otherwise start a fragment. No image stores #d01010, yet
    // it finds the same rows as pure red. The grey query finds only images that list a grey, so
    // "reds" and "red hsl" stay out.
    const Case cases[] = {
        {"%23FF0000", {"red", "red hsl", "reds", "reds"}},
        {"%23d01010", {"red", "red hsl", "reds", "reds"}},
        {"%230000FF", {"blue", "blue", "reds"}},
        {"%23808080", {"grey", "red"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto rows = get_json(fmt::format("/items/color?color={}", c.query));
        auto got = names(rows);
        // Only which names come back, and how often, is checked here, not their order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected);
        if (!rows.empty()) {
            EXPECT_TRUE(rows.at(0).at("features").is_null());
        }
    }

    auto missing = call("GET", "/items/color");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(error_body(missing), json({{"message", "color is required"}, {"from", "server"}}));
}

TEST_F(ImagesApi, UnreadableStoredDateDoesNotTakeTheListDown) {
    const auto good = create("good", "/lib/g.jpg", "hg", {{"date_time", "2021-07-04T10:00:00Z"}});
    const auto bad = create("bad", "/lib/b.jpg", "hb", {{"date_time", "2022-01-01T10:00:00Z"}});
    // Spoils two columns of one row: one is not a date at all, the other has the shape of a date
    // but a month 13.
    sql("UPDATE images SET date_time = 'not a date', updated_at = '2024-13-45' WHERE id = ?", {bad});

    auto rows = get_json("");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // Compares two booleans: date_time must be null for the spoiled row and only for it, so
        // the good row has to keep its date.
        EXPECT_EQ(row.at("date_time").is_null(), row.at("id") == bad) << row.dump();
    }
    EXPECT_EQ(get_json(fmt::format("/{}", bad)).at("date_time"), nullptr);
    EXPECT_EQ(get_json(fmt::format("/{}", good)).at("date_time"), "2021-07-04T10:00:00Z");
}

TEST_F(ImagesApi, DuplicateListsCountCopiesOfOneContent) {
    create("h1", "/lib/h1.jpg", "H", {{"faces", 7}});
    create("h2", "/lib/h2.jpg", "H", {{"faces", 7}});
    const auto h3 = create("h3", "/lib/h3.jpg", "H");
    create("g", "/lib/g.jpg", "G");
    const auto k1 = create("k1", "/lib/k1.jpg", "K");
    const auto k2 = create("k2", "/lib/k2.jpg", "K");
    // Leaves H with two live copies out of three and K with two copies but none live. G has a
    // single copy.
    for (auto id : {h3, k1, k2}) EXPECT_EQ(call("PATCH", fmt::format("/{}", id)).status, 200);

    auto one = get_json("/items/duplicate");
    // One row stands for each duplicated content. K is left out because its copies are all
    // soft-deleted, G because it has just one.
    ASSERT_EQ(one.size(), 1u) << one.dump();
    EXPECT_EQ(one.at(0).at("file_hash"), "H");
    // In this list faces holds the number of copies and replaces the stored 7.
    EXPECT_EQ(one.at(0).at("faces"), 3) << "copies, soft-deleted ones included";

    auto all = get_json("/items/duplicates");
    auto got = names(all);
    std::sort(got.begin(), got.end());
    // This route lists the live copies themselves, so h3 is absent, and the check below shows that
    // faces keeps its stored 7 here.
    EXPECT_EQ(got, (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(all.at(0).at("faces"), 7);
}

TEST_F(ImagesApi, MemberListsAndKeywords) {
    const auto a = create("a", "/lib/2021/a.png", "ha", {{"keywords", "sea; beach"}});
    create("b", "/lib/b.jpg", "hb", {{"keywords", "beach;sea"}});
    const auto c = create("c", "/lib/c.png", "hc", {{"keywords", "a;;b"}});
    // Same content as b under another path, which is what separates by_hash from the plain
    // directory lookup.
    create("moved", "/elsewhere/b.jpg", "hb");
    EXPECT_EQ(call("PATCH", fmt::format("/{}", c)).status, 200);
    // The two faces cross over: face 1 is deleted but its image a is live, face 2 is live but its
    // image c is deleted.
    sql("INSERT INTO faces (id, path, person_id, features, b_box, file_hash, rgba_hash, face_hash, "
        "created_at, deleted_at) VALUES (1, '/crop/1.png', 5, '[]', '[]', 'ha', 'r', 'f1', "
        "'2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'), (2, '/crop/2.png', 5, '[]', '[]', 'hc', "
        "'r', 'f2', '2024-01-01T00:00:00Z', NULL)");
    // Directory 10 has no matcher and lists its virtual_files entries; 11 and 12 have no entries
    // and select images by their matcher.
    sql("INSERT INTO virtual_directories (id, name, parent_id, matcher, created_at) VALUES "
        "(10, 'plain', 0, NULL, '2024-01-01T00:00:00Z'), (11, 'pngs', 0, '*.png', "
        "'2024-01-01T00:00:00Z'), (12, 'year', 0, '2021', '2024-01-01T00:00:00Z')");
    sql("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) VALUES "
        "(10, 'b', '/lib/b.jpg', 'hb', '2024-01-01T00:00:00Z')");

    struct Case {
        const char* method;
        std::string target;
        std::string body;
        std::vector<std::string> names;
    };
    // Directory 10 finds b by path, and by_hash adds "moved"; with limit=1, page 1 holds the
    // second of the two. Directory 11 still returns c, so a matcher does not leave out
    // soft-deleted images. The matcher "2021" has no wildcard and finds a by that part of its
    // path. An unknown person or directory gives an empty list with 200.
    const Case cases[] = {
        // A soft-deleted face still brings its image; a soft-deleted image never comes.
        {"GET", "/items/person/5", "", {"a"}},
        {"GET", "/items/person/6", "", {}},
        {"POST", "/items/faces", R"({"id":[1,2]})", {"a"}},
        {"POST", "/items/faces", R"({"id":[]})", {}},
        {"GET", "/items/dir/10", "", {"b"}},
        {"GET", "/items/dir/10?by_hash=true&order_by=asc:name", "", {"b", "moved"}},
        {"GET", "/items/dir/10?by_hash=true&limit=1&page=1&order_by=asc:name", "", {"moved"}},
        {"GET", "/items/dir/11?order_by=asc:name", "", {"a", "c"}},
        {"GET", "/items/dir/12", "", {"a"}},
        {"GET", "/items/dir/99", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = call(c.method, c.target, c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // Compared in order, which is why the cases that expect two names ask for a sort.
        EXPECT_EQ(names(json::parse(reply.body)), c.names);
    }
    (void)a;

    // Keywords are split at ";", trimmed, merged and sorted, so "sea; beach" and "beach;sea" give
    // two words. Those of the soft-deleted c are left out.
    EXPECT_EQ(get_json("/keywords"), json({"beach", "sea"}));
    EXPECT_EQ(call("HEAD", fmt::format("/{}", c)).status, 200);
    // Restoring c brings its words back. The gap in "a;;b" counts as an empty keyword and sorts
    // first.
    EXPECT_EQ(get_json("/keywords"), json({"", "a", "b", "beach", "sea"}));
}

// Calls the handler with a tracker that returns a fixed answer, so a running pass can be reported
// without scanning anything.
TEST(ImagesStatus, ReportsThePassOrNone) {
    struct Case {
        const char* name;
        ScanTracker tracker;
        std::string expected;
    };
    const Case cases[] = {
        {"no pass yet", [] { return std::optional<ScanStatus>(); }, R"({"total":0,"retain":0,"running":false})"},
        {"during a pass", [] { return std::optional<ScanStatus>(ScanStatus{120, 100, true}); },
         R"({"total":120,"retain":100,"running":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = status(c.tracker);
        ASSERT_TRUE(reply);
        // Compares the raw text, so the order of the members counts as well as their values.
        EXPECT_EQ(reply->body, c.expected);
    }
}

TEST_F(ImagesApi, ScanStatusBeforeAnyPass) {
    // The fixture sets no tracker in its server options, and the route still answers with zeros
    // rather than an error.
    EXPECT_EQ(get_json("/scan/status"), json({{"total", 0}, {"retain", 0}, {"running", false}}));
}

}  // namespace
}  // namespace tesvani::server::route::images
