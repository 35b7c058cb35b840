/*
 * Sends real HTTP requests to the person, face and folder routes and checks both the answers and
 * the rows and files they leave behind. A test seeds the library directly through fixture helpers
 * such as person, face, image and run, sends requests through call or ok_json, then reads the
 * effect back with count and text, with a later request or from the cache folder. Each test gets a
 * server of its own, started in SetUp and stopped in TearDown. Within a test the steps build on
 * one another: ids, owners and cached previews made early are what later checks count on, so
 * moving a step can change the expected numbers.
 */
#include "database/connection.h"
#include "image_ops/open.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/server.h"
#include "support/image_fixtures.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/base64.h"

#include "server/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tesvani::server::route {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers JSON_TYPE{{"Content-Type", "application/json"}};

// Views the characters as bytes in place, without decoding or checking them, so the picture
// payloads in these tests can be plain text.
std::string base64(std::string_view text) {
    return utils::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A real server on a loopback port over a temporary library, its cache in a private folder.
class PeopleApi : public tesvani::test::Library {
protected:
    // Opens a second connection to the same database, pairs it with the fixture's own one in ext_,
    // and starts the server on that pair. A failed assertion leaves server_ null, which TearDown
    // has to allow for.
    void SetUp() override {
        database::PoolOptions pool;
        pool.url = db_.url(false);
        auto read_only = database::Connection::open(pool);
        ASSERT_TRUE(read_only) << read_only.error().describe();
        ext_ = std::make_unique<DatabaseConnectionExt>(DatabaseConnectionExt{conn(), *read_only});
        ServerOptions options;
        // Port 0 lets the system pick a free port, so parallel runs do not collide; requests must
        // therefore ask server_->port() for the real number.
        options.port = 0;
        options.handler_threads = 4;
        // The server gets a plain pointer, so ext_ has to outlive it.
        options.db = ext_.get();
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
    }

    // Runs even when SetUp stopped at a failed assertion, hence the null check.
    void TearDown() override {
        if (server_) server_->stop();
    }

    // Puts /api before the target, so callers pass paths such as /persons. The headers argument
    // takes effect only when a body is sent.
    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                   const Headers& headers = JSON_TYPE) {
        // POST and PUT count as having a body even when it is empty, so their content type still
        // goes out. A GET, PATCH, HEAD or DELETE without a body sends no headers from here.
        const bool with_body = !body.empty() || method == "POST" || method == "PUT";
        return test::request(server_->port(), method, fmt::format("/api{}", target),
                             with_body ? headers : Headers{}, body);
    }

    // Expects status 200 and returns the parsed answer. A null body argument means no body at all,
    // while an empty array is sent as []. A wrong status is recorded but does not stop the test,
    // so the caller goes on with whatever was answered.
    json ok_json(std::string_view method, std::string_view target, const json& body = nullptr) {
        auto reply = call(method, target, body.is_null() ? "" : body.dump());
        EXPECT_EQ(reply.status, 200) << method << " " << target << ": " << reply.body;
        // Parsing without exceptions turns malformed text into a discarded value instead of
        // throwing; an empty answer becomes null.
        return reply.body.empty() ? json() : json::parse(reply.body, nullptr, false);
    }

    // Gives the "message" member of a JSON object, or an empty string if it has none. An answer
    // that is not an object, plain text included, comes back whole, so a failed comparison shows
    // what the server said.
    std::string message(const HttpReply& reply) {
        auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("message", "") : reply.body;
    }

    fs::path cache_face() const { return work_.path() / "cache" / "face"; }

    // Must stay above work_dir_, whose initialiser reads this path; members are built in the order
    // they are declared.
    tesvani::test::TempDir work_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    // The requests here carry no credentials, so the server must not find a user name or password
    // in the environment it starts with. Members are built before SetUp runs, which puts these in
    // place in time.
    tesvani::test::ScopedEnv no_user_{auth::settings::USERNAME_VARIABLE, std::nullopt};
    tesvani::test::ScopedEnv no_password_{auth::settings::PASSWORD_VARIABLE, std::nullopt};
    // Declared before server_ so that it is destroyed after it: the server holds a pointer to this
    // object.
    std::unique_ptr<DatabaseConnectionExt> ext_;
    std::unique_ptr<Server> server_;
};

// The record routes behave alike on every resource mounted on them.
struct Resource {
    const char* path;
    const char* table;
    const char* body;  // a valid body for PUT
    // Well-formed JSON that lacks a required member, which is meant to reach the 422 answer rather
    // than the 400 for a syntax error.
    const char* missing_member_body;
};

// A new entry also needs a seeding branch in RecordRoutesOverEveryResource, where any table other
// than persons and folders is filled with faces.
const Resource RESOURCES[] = {
    {"/persons", "persons", R"({"name":"P"})", R"({"description":"no name"})"},
    {"/faces", "faces",
     R"({"path":"/c/x","features":[1],"b_box":{},"file_hash":"h","face_hash":"fx","rgba_hash":""})",
     R"({"path":"/c/x"})"},
    {"/folders", "folders", R"({"name":"F","path":"/f"})", R"({"name":"F"})"},
};

// Takes each resource through the same life on 25 rows: refused requests, paging, unknown ids,
// then disabling, restoring and removing. The counts run on from step to step, from 25 to 24 to
// 23.
TEST_F(PeopleApi, RecordRoutesOverEveryResource) {
    for (const auto& r : RESOURCES) {
        SCOPED_TRACE(r.path);
        run(fmt::format("DELETE FROM {}", r.table));
        for (int i = 1; i <= 25; ++i) {
            if (std::string(r.table) == "persons") {
                person(fmt::format("p{:02}", i), false);
            } else if (std::string(r.table) == "folders") {
                run("INSERT INTO folders (name, path, created_at) VALUES (?, ?, '2024-01-01T00:00:00Z')",
                    {fmt::format("f{:02}", i), fmt::format("/lib/f{:02}", i)});
            } else {
                face(i, {1.0F, 0.0F});
            }
        }
        // The lowest id is read back rather than assumed to be 1, since clearing a table need not
        // restart its numbering.
        const auto first = count(fmt::format("SELECT MIN(id) FROM {}", r.table));
        const auto one = fmt::format("{}/{}", r.path, first);

        // Refusals happen before anything is read or written.
        struct Refusal {
            const char* method;
            std::string target;
            std::string body;
            Headers headers;
            // 400 stands for an address, query or JSON text that cannot be read, 415 for the wrong
            // content type, and 422 for JSON that parses but does not fit the target type.
            int status;
            const char* begins;
        };
        // 2147483648 is one more than a signed 32-bit integer can hold, so as an id it is refused
        // just like the letters abc.
        const Refusal refusals[] = {
            {"GET", fmt::format("{}/abc", r.path), "", {}, 400, "Invalid URL: "},
            {"GET", fmt::format("{}/2147483648", r.path), "", {}, 400, "Invalid URL: "},
            {"GET", fmt::format("{}?page=-1", r.path), "", {}, 400, "Failed to deserialize query string: "},
            {"GET", fmt::format("{}?limit=x", r.path), "", {}, 400, "Failed to deserialize query string: "},
            {"GET", fmt::format("{}/count?deleted=maybe", r.path), "", {}, 400, "Failed to deserialize query string: "},
            {"PUT", one, r.body, {{"Content-Type", "text/plain"}}, 415, "Expected request with `Content-Type: application/json`"},
            {"PUT", one, "{", JSON_TYPE, 400, "Failed to parse the request body as JSON: "},
            {"PUT", one, r.missing_member_body, JSON_TYPE, 422, "Failed to deserialize the JSON body into the target type: "},
        };
        // Only the start of each message is compared, because the rest carries details of the
        // particular parse error.
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.target);
            auto reply = call(refusal.method, refusal.target, refusal.body, refusal.headers);
            EXPECT_EQ(reply.status, refusal.status) << reply.body;
            EXPECT_TRUE(reply.body.starts_with(refusal.begins)) << reply.body;
        }
        // A successful PUT stamps updated_at, so a refused one that still reached the table would
        // show up here. This needs the seeded rows to start without the stamp.
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE updated_at IS NOT NULL", r.table)), 0);

        // Page sizes.
        const std::pair<const char*, std::size_t> sizes[] = {
            {"", 20}, {"?limit=0", 20}, {"?limit=20000", 25}, {"?limit=-1", 25}, {"?limit=10&page=2", 5}, {"?page=9", 0}};
        // Pages count from 0: with 25 rows, limit=10&page=2 skips 20 and leaves 5, while page=9 at
        // the default size of 20 starts far past the end. A limit of 0 means the default of 20,
        // and -1 gives all 25 rows.
        for (const auto& [query, expected] : sizes) {
            EXPECT_EQ(ok_json("GET", fmt::format("{}{}", r.path, query)).size(), expected) << query;
        }
        // An order naming no column of the table falls back to the creation time.
        EXPECT_EQ(ok_json("GET", fmt::format("{}?order_by=name:asc", r.path)).size(), 20u);
        // %2B is an encoded plus sign; a bare + in a query string would be read as a space. The
        // +id order sorts upwards, so the lowest id comes first.
        auto ascending = ok_json("GET", fmt::format("{}?order_by=%2Bid&limit=2", r.path));
        EXPECT_EQ(ascending.at(0).at("id"), first);
        // The count takes the paging parameters without applying them: limit=3 still gives 25.
        EXPECT_EQ(ok_json("GET", fmt::format("{}/count?page=1&limit=3", r.path)), 25);

        // Unknown ids.
        auto missing = call("GET", fmt::format("{}/999", r.path));
        EXPECT_EQ(missing.status, 500);
        EXPECT_EQ(message(missing), fmt::format("RecordNotFound Error: {} - 999资源不存在!", r.table));
        // The body is a valid one, so the refusal comes from the missing row and not from the 422
        // check.
        auto not_updated = call("PUT", fmt::format("{}/999", r.path), r.body);
        EXPECT_EQ(not_updated.status, 500);
        EXPECT_EQ(message(not_updated), "None of the records are updated");
        for (const char* method : {"PATCH", "HEAD"}) {
            EXPECT_EQ(call(method, fmt::format("{}/999", r.path)).status, 200) << method;
        }
        // Removing a folder takes its content along, so an unknown one is said to be so.
        const bool folders = std::string(r.table) == "folders";
        auto unknown_removed = call("DELETE", fmt::format("{}/999", r.path));
        EXPECT_EQ(unknown_removed.status, folders ? 500 : 200);
        if (folders) {
            EXPECT_EQ(message(unknown_removed), "Folder not found");
        }

        // Disable, restore, clean.
        EXPECT_EQ(ok_json("PATCH", one), json({{"message", "ok"}}));
        EXPECT_FALSE(ok_json("GET", one).at("deleted_at").is_null());
        EXPECT_EQ(ok_json("GET", fmt::format("{}/count?deleted=true", r.path)), 1);
        // HEAD is not a plain read on these routes: it restores the disabled row, as the null
        // deleted_at below shows. The header gives the length of {"message":"ok"}, 16 bytes,
        // though a HEAD answer has no body.
        auto head = call("HEAD", one);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("content-length").value_or(""), "16");
        EXPECT_EQ(head.header("content-type").value_or(""), "application/json");
        EXPECT_TRUE(head.body.empty());
        EXPECT_TRUE(ok_json("GET", one).at("deleted_at").is_null());
        // HEAD has just restored the row, so it is disabled once more. DELETE on the collection
        // path then removes the disabled row for good: 25 become 24, and reading it by id fails.
        ok_json("PATCH", one);
        ok_json("DELETE", r.path);
        EXPECT_EQ(ok_json("GET", fmt::format("{}/count", r.path)), 24);
        EXPECT_EQ(call("GET", one).status, 500);

        // Update stamps `updated_at` and leaves a disabled row disabled.
        const auto second = fmt::format("{}/{}", r.path, first + 1);
        // This row is addressed as first + 1, which counts on the seeded rows having consecutive
        // ids.
        ok_json("PATCH", second);
        EXPECT_EQ(ok_json("PUT", second, json::parse(r.body)), json({{"message", "ok"}}));
        auto updated = ok_json("GET", second);
        EXPECT_FALSE(updated.at("updated_at").is_null());
        EXPECT_FALSE(updated.at("deleted_at").is_null());
        ok_json("DELETE", second);
        EXPECT_EQ(ok_json("GET", fmt::format("{}/count", r.path)), 23);
    }
}

// Covers listing, partial update and removal of persons. Removing one person leaves the faces in
// place and sets their person_id to null.
TEST_F(PeopleApi, PersonsListUpdateAndRemove) {
    const auto anna = person("Anna", false, std::vector<float>{1.0F, 0.0F});
    person("Bob", false);
    face(1, {1.0F, 0.0F}, anna);
    face(2, {1.0F, 0.0F}, anna);

    auto rows = ok_json("GET", "/persons?order_by=asc:name");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at(0).at("name"), "Anna");
    // The list leaves the feature vector out even though Anna has one; the single-record route
    // below returns it.
    EXPECT_TRUE(rows.at(0).at("features").is_null());
    // The search matches inside a name, as nn does in Anna. The name parameter does not narrow the
    // list, or zzz would leave nothing.
    EXPECT_EQ(ok_json("GET", "/persons?search=nn&name=zzz").size(), 1u);
    EXPECT_EQ(ok_json("GET", fmt::format("/persons/{}", anna)).at("features"), json({1.0, 0.0}));

    // Absent or null optional members keep the stored values.
    run("UPDATE persons SET description = 'd' WHERE id = ?", {anna});
    ok_json("PUT", fmt::format("/persons/{}", anna), {{"name", "Anne"}, {"description", nullptr}});
    EXPECT_EQ(text("SELECT name || '/' || description FROM persons WHERE id = ?", {anna}), "Anne/d");

    ok_json("DELETE", fmt::format("/persons/{}", anna));
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = ?", {anna}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 2);
}

// The face member of a new person may be base64 picture data, which is written to a file in the
// cache, or the path of an existing file. Either way the column holds a path. Two persons with the
// same name and different pictures must get different files.
TEST_F(PeopleApi, PersonsCreateStoresPicturesByContent) {
    auto first = base64("first picture");
    auto second = base64("second picture");
    const auto a = ok_json("POST", "/persons", {{"name", "Anna"}, {"face", first}}).at("id");
    const auto b = ok_json("POST", "/persons", {{"name", "Anna"}, {"face", second}}).at("id");
    const std::string face_a = text("SELECT face FROM persons WHERE id = ?", {a.get<int>()});
    const std::string face_b = text("SELECT face FROM persons WHERE id = ?", {b.get<int>()});
    EXPECT_NE(face_a, face_b);
    EXPECT_EQ(tesvani::test::read_file(face_a), "first picture");
    EXPECT_EQ(tesvani::test::read_file(face_b), "second picture");
    EXPECT_EQ(fs::path(face_a).parent_path(), cache_face());
    EXPECT_TRUE(fs::path(face_a).filename().string().starts_with("usr_"));

    // An existing path is kept as it is; bad pictures and blank names are refused.
    const auto kept = ok_json("POST", "/persons", {{"name", "C"}, {"face", face_a}}).at("id");
    EXPECT_EQ(text("SELECT face FROM persons WHERE id = ?", {kept.get<int>()}), face_a);
    struct Bad {
        json body;
        const char* message;
    };
    const Bad bad[] = {{{{"name", "  "}}, "人物名称不能为空"},
                       {{{"name", "D"}, {"face", "data:image/png;base64,AAAA"}}, "文件路径不存在"}};
    // Inside this loop text is the expected message and hides the fixture's text(), so no query
    // can go through that helper here.
    for (const auto& [body, text] : bad) {
        auto reply = call("POST", "/persons", body.dump());
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(message(reply), text);
    }
    // The two Annas and C make 3; neither refused request left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 3);
}

// Follows two persons with one face each, in different photos, through merging, choosing a cover,
// refreshing, making an album and batch removal. B has to survive until the last step.
TEST_F(PeopleApi, PersonsMergeCoverAndMaintenance) {
    const auto a = person("A", false);
    const auto b = person("B", false);
    face(1, {1.0F, 0.0F}, a, "h1");
    face(2, {1.0F, 0.0F}, b, "h2");
    image("h1");
    image("h2");

    // Merging a person into itself changes nothing.
    ok_json("GET", fmt::format("/persons/move/to?type=x&src_id={}&dst_id={}", a, a));
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id = ?", {a}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = ?", {a}), 1);

    // The type parameter must be present: the same address without it is answered with 400 below.
    auto unknown = call("GET", fmt::format("/persons/move/to?type=x&src_id={}&dst_id=999", a));
    EXPECT_EQ(message(unknown), "not found");
    EXPECT_EQ(call("GET", fmt::format("/persons/move/to?src_id={}&dst_id={}", a, b)).status, 400);

    ok_json("GET", fmt::format("/persons/move/to?type=x&src_id={}&dst_id={}", a, b));
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = ?", {a}), 0);
    // Packs two counters into one number: 2 faces and 2 images give 2 * 10 + 2 = 22, so the merge
    // has to bring both up to date.
    EXPECT_EQ(count("SELECT faces * 10 + images FROM persons WHERE id = ?", {b}), 22);

    ok_json("POST", "/persons/cover", {{"person_id", b}, {"face_id", 2}});
    EXPECT_EQ(text("SELECT face FROM persons WHERE id = ?", {b}), "/c/2");
    EXPECT_EQ(message(call("POST", "/persons/cover", json({{"person_id", b}, {"face_id", 99}}).dump())),
              "face not found");
    // Person id 0 is answered with 200 even though face 99 does not exist, unlike the same face
    // with a real person just above.
    ok_json("POST", "/persons/cover", {{"person_id", 0}, {"face_id", 99}});

    // Unnamed and automatic: a named person is the user's and stays.
    const auto lonely = person("", true);
    ok_json("GET", "/persons/refresh");
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE id = ?", {lonely}), 0);

    ok_json("GET", fmt::format("/persons/to_album/{}", b));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE name = 'B'"), 1);
    EXPECT_EQ(message(call("GET", "/persons/to_album/999")), "not found");

    ok_json("POST", "/persons/batch/remove", {{"id", json::array()}});
    // An unknown id among the known ones does not fail the batch, and an empty list is accepted
    // too.
    ok_json("POST", "/persons/batch/remove", {{"id", {b, 999}}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 0);
    // Batch removal leaves the removed person's id on the faces, whereas DELETE on a single person
    // sets it to null.
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id = ?", {b}), 2);
}

// Looks up the person closest to a feature vector and checks that the lookup changes no counters.
// A similarity of 0.6 is enough and 0.59 is not.
TEST_F(PeopleApi, FindByFaceReadsOnly) {
    constexpr std::size_t DIM = 8;
    struct Case {
        const char* name;
        std::vector<std::pair<double, bool>> persons;  // similarity to the query, counts set
        std::vector<float> query;
        std::string expected;  // name of the person answered, "" for none
    };
    const std::vector<float> axis = tesvani::test::direction(DIM, 1.0);
    const Case cases[] = {
        {"below the threshold", {{0.59, true}}, axis, ""},
        {"at the threshold", {{0.6, true}}, axis, "p0"},
        {"a tie goes to the later row", {{0.9, true}, {0.9, true}}, axis, "p1"},
        {"the best wins", {{0.95, true}, {0.7, true}}, axis, "p0"},
        {"a shorter query", {{1.0, true}}, std::vector<float>(axis.begin(), axis.begin() + 4), "p0"},
        {"an empty query", {{1.0, true}}, {}, ""},
        {"no persons", {}, axis, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM persons");
        for (std::size_t i = 0; i < c.persons.size(); ++i) {
            // Builds a vector with the wanted similarity to axis, so a case can state its score
            // directly.
            const auto id = person(fmt::format("p{}", i), false, tesvani::test::direction(DIM, c.persons[i].first));
            // Gives the counters a value that does not fit the data, since no faces are stored
            // yet. A lookup that recomputed them would change the 3, which the check at the end of
            // the loop would catch.
            run("UPDATE persons SET faces = 3, images = 3 WHERE id = ?", {id});
        }
        auto found = ok_json("POST", "/persons/one/by_face", {{"features", c.query}});
        EXPECT_EQ(found.at("name"), c.expected);
        // No match is still a 200 answer, with id 0. The list is empty because there are no
        // unassigned faces yet.
        if (c.expected.empty()) {
            EXPECT_EQ(found.at("id"), 0);
            EXPECT_EQ(found.at("features"), json::array());
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE faces <> 3 OR images <> 3"), 0);
    }
    // Without a matching person, the unassigned faces that match are listed; assigned ones never.
    run("DELETE FROM persons");
    const auto owner = person("owner", false);
    face(1, axis);
    face(2, tesvani::test::direction(DIM, 0.5));
    face(3, axis, owner);
    face(4, axis, 0);
    // Here features holds face ids, not vector components. Face 2 is left out because 0.5 is below
    // the threshold, face 3 because it has an owner; face 4 stays in because person id 0 counts as
    // unassigned, like null.
    EXPECT_EQ(ok_json("POST", "/persons/one/by_face", {{"features", axis}}).at("features"), json({1, 4}));
    EXPECT_EQ(call("POST", "/persons/one/by_face", R"({"features":1})").status, 422);
}

// The crop keeps the centre of the face box, doubles its sides and is cut off at the photo's
// edges. For 900,900 to 980,990 the 80 by 90 box doubles to 160 by 180, spanning x 860 to 1020 and
// y 855 to 1035; in a photo of 1000 by 1000 that leaves 140 by 145.
TEST_F(PeopleApi, CoverPreviewCropsTheDoubledBoxIntoAFreshCache) {
    tesvani::test::init_images();
    const auto photo = work_.write("photo.png", tesvani::test::encode(tesvani::test::gradient(1000, 1000, image_ops::PixelLayout::Rgb8), ".png"));
    image("shot", std::nullopt, photo.string());
    struct Case {
        std::vector<float> box;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {{10, 20, 30, 60}, 40, 80}, {{100, 100, 150, 180}, 100, 160}, {{900, 900, 980, 990}, 140, 145}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto id = person(fmt::format("p{}", i), false);
        // The file_hash 'shot' links the face to the photo stored above. Doubled braces in the
        // format string print as single ones, giving the box as a JSON object.
        run("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES ('/c/f', ?, ?, 'shot', ?, '', ?, '2024-01-01T00:00:00+00:00')",
            {fmt::format("[{}]", i), fmt::format(R"({{"x1":{},"y1":{},"x2":{},"y2":{},"confidence":0.9}})",
                                                  c.box[0], c.box[1], c.box[2], c.box[3]),
             fmt::format("fh{}", i), id});
        // Only the first round tests anything here: the cache folder must not exist yet, so the
        // first preview has to create it.
        ASSERT_FALSE(fs::exists(cache_face()) && i == 0);
        auto reply = ok_json("GET", fmt::format("/persons/cover_preview/{}", id));
        ASSERT_EQ(reply.at("message"), "ok");
        const fs::path path = reply.at("path").get<std::string>();
        EXPECT_EQ(path.parent_path(), cache_face());
        EXPECT_TRUE(path.filename().string().ends_with("_x2.webp.ext"));
        auto crop = image_ops::image_open(path);
        ASSERT_TRUE(crop) << crop.error().describe();
        EXPECT_EQ(crop->width, c.width);
        EXPECT_EQ(crop->height, c.height);
    }
    // Only the finished file is left; a second request answers from the cache even without
    // the photo.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache_face()), fs::directory_iterator()), 3);
    run("DELETE FROM images");
    // The lowest id belongs to the first person of the loop, whose preview is already in the
    // cache; a person without one would need the deleted image row.
    EXPECT_EQ(call("GET", fmt::format("/persons/cover_preview/{}", count("SELECT MIN(id) FROM persons"))).status, 200);
    EXPECT_EQ(message(call("GET", "/persons/cover_preview/999")), "face not found");
}

// Stores the same gradient in each layout and expects a readable preview every time, so a layout
// that is not converted before encoding fails under its own name.
TEST_F(PeopleApi, CoverPreviewOfEveryPixelFormat) {
    // Photos decode into many layouts; the preview is WebP, whose encoder takes 8-bit colour only.
    tesvani::test::init_images();
    using image_ops::PixelLayout;
    struct Case {
        const char* name;
        PixelLayout layout;
        const char* suffix;
    };
    const Case cases[] = {
        {"grey jpeg", PixelLayout::L8, ".jpg"},      {"grey png", PixelLayout::L8, ".png"},
        {"grey alpha png", PixelLayout::La8, ".png"}, {"16-bit grey png", PixelLayout::L16, ".png"},
        {"16-bit grey alpha png", PixelLayout::La16, ".png"},
        {"16-bit rgb png", PixelLayout::Rgb16, ".png"}, {"16-bit rgba png", PixelLayout::Rgba16, ".png"},
        {"rgba png", PixelLayout::Rgba8, ".png"},     {"rgb jpeg", PixelLayout::Rgb8, ".jpg"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto hash = fmt::format("format{}", i);
        const auto photo = work_.write(fmt::format("format{}{}", i, c.suffix),
                                       tesvani::test::encode(tesvani::test::gradient(200, 160, c.layout), c.suffix));
        image(hash, std::nullopt, photo.string());
        const auto id = person(fmt::format("format{}", i), false);
        run("INSERT INTO faces (path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES ('/c/f', ?, '{\"x1\":50,\"y1\":40,\"x2\":90,\"y2\":100,\"confidence\":0.9}', ?, ?, '', ?, "
            "'2024-01-01T00:00:00+00:00')",
            {fmt::format("[{}.5]", i), hash, fmt::format("ff{}", i), id});
        auto reply = call("GET", fmt::format("/persons/cover_preview/{}", id));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const fs::path path = json::parse(reply.body).at("path").get<std::string>();
        auto crop = image_ops::image_open(path);
        ASSERT_TRUE(crop) << crop.error().describe();
        // The box is 40 by 60 and doubles to 80 by 120. Centred on 70,70 it spans x 30 to 110 and
        // y 10 to 130, inside the 200 by 160 photo, so nothing is cut off.
        EXPECT_EQ(crop->width, 80u);
        EXPECT_EQ(crop->height, 120u);
    }
}

// Moves faces to a person and away again, checking both the number of faces reported and the
// person's stored counters after each change.
TEST_F(PeopleApi, FacesCreateTransferAndDetach) {
    const json body{{"path", "/c/1"}, {"features", {1, 0}}, {"b_box", json::object()},
                    {"file_hash", "h1"}, {"face_hash", "f1"}, {"rgba_hash", "r"}};
    const auto id = ok_json("POST", "/faces", body).at("id").get<int>();
    auto again = call("POST", "/faces", body.dump());
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(message(again), "记录已添加！");

    image("h1");
    // The face leads to its image through the shared file hash h1.
    EXPECT_EQ(ok_json("GET", fmt::format("/faces/{}/image", id)).at("file_hash"), "h1");
    EXPECT_EQ(message(call("GET", "/faces/999/image")), "image not found");

    const auto p = person("P", false);
    face(2, {1.0F}, std::nullopt, "h1");
    face(3, {1.0F}, std::nullopt, "h9");
    // The answer is the number of faces moved: the unknown id 999 is skipped without an error, so
    // three ids give 2.
    EXPECT_EQ(ok_json("POST", "/faces/face_transfer", {{"face_id", {id, 2, 999}}, {"person_id", p}}), 2);
    // Both faces come from photo h1, so the person has 2 faces but 1 image: 2 * 10 + 1 = 21.
    EXPECT_EQ(count("SELECT faces * 10 + images FROM persons WHERE id = ?", {p}), 21);
    // The request names person 0, yet the count of the face's real owner drops from 2 to 1.
    EXPECT_EQ(ok_json("POST", "/faces/face_detached", {{"face_id", {2}}, {"person_id", 0}}), 1);
    EXPECT_EQ(count("SELECT faces FROM persons WHERE id = ?", {p}), 1);
    // The array form gives the members in order.
    EXPECT_EQ(ok_json("POST", "/faces/face_detached", json::array({json::array({id}), p})), 1);
    EXPECT_EQ(count("SELECT faces FROM persons WHERE id = ?", {p}), 0);
    EXPECT_EQ(ok_json("POST", "/faces/face_transfer", {{"face_id", json::array()}, {"person_id", p}}), 0);
    // A single number instead of a list, a missing person_id and a null one are each refused;
    // neither member is optional.
    for (const char* bad : {R"({"face_id":2,"person_id":1})", R"({"face_id":[2]})", R"({"face_id":[2],"person_id":null})"}) {
        EXPECT_EQ(call("POST", "/faces/face_transfer", bad).status, 422) << bad;
    }
    // The encoded spaces around h9 are ignored, and the search finds the face by its file hash.
    EXPECT_EQ(ok_json("GET", "/faces?search=%20h9%20").size(), 1u);
    // By now all three faces are without an owner, and -1 lists them all.
    EXPECT_EQ(ok_json("GET", "/faces?person_id=-1").size(), 3u);
    ok_json("GET", "/faces/stats/refresh");
}

}  // namespace
}  // namespace tesvani::server::route
