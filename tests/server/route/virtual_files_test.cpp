/*
 * Sends HTTP calls through the ApiServer fixture to the routes that keep file records, then checks
 * the replies and, where a reply says too little, the tables behind them. One test walks a record
 * through its life, one pins the list filters, and one files images into albums. Rows come from
 * the routes or from fixture helpers writing to the same database, so the expected counts and ids
 * depend on each test starting with empty tables.
 */
#include "server/route/virtual_files.h"

#include "server/route/api_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <string>
#include <vector>

namespace tesvani::server::route::virtual_files {
namespace {

using nlohmann::json;

class MembersApi : public test::ApiServer {
protected:
    MembersApi() : ApiServer("/api/virtual_files") {}

    // The at() call throws when the reply has no id, so a refused record ends the test here.
    std::int32_t post(const json& body) { return call_json("POST", "", body.dump()).at("id"); }
    json row(std::int32_t id) { return call_json("GET", fmt::format("/{}", id)); }
};

const json OK{{"message", "ok"}};

TEST_F(MembersApi, RecordRoutes) {
    const json body{{"name", "a.jpg"}, {"parent_id", 5}, {"path", "/p/a.jpg"}, {"file_hash", "H"},
                    {"type", "geo"},   {"extra", {{"k", 1}}}};
    const auto first = post(body);
    const auto second = post(body);
    EXPECT_NE(first, second);
    auto stored = row(first);
    EXPECT_EQ(stored.size(), 10u);
    EXPECT_EQ(stored.at("extra"), json({{"k", 1}}));

    // The body leaves out extra and sends type as null. Both keep their stored values, so a null
    // can't be used to clear type.
    EXPECT_EQ(call_json("PUT", fmt::format("/{}", first),
                        json({{"name", "b.jpg"}, {"parent_id", 6}, {"path", "/p/b.jpg"},
                              {"file_hash", "H2"}, {"type", nullptr}})
                            .dump()),
              OK);
    stored = row(first);
    EXPECT_EQ(stored.at("name"), "b.jpg");
    EXPECT_EQ(stored.at("type"), "geo") << "PUT keeps what it is not given";
    EXPECT_EQ(stored.at("extra"), json({{"k", 1}}));
    EXPECT_FALSE(stored.at("updated_at").is_null());

    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", first)), OK);
    EXPECT_FALSE(row(first).at("deleted_at").is_null());
    EXPECT_EQ(call("GET", "/count?deleted=true").body, "1");
    // HEAD is no plain read here: it clears the deleted_at that PATCH set, which the row read
    // below confirms.
    auto head = call("HEAD", fmt::format("/{}", first));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(row(first).at("deleted_at").is_null());

    // Only the second record is marked deleted when DELETE runs without an id, and the first
    // survives: that call removes marked rows alone.
    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", second)), OK);
    EXPECT_EQ(call_json("DELETE", ""), OK);
    EXPECT_EQ(call("GET", "/count").body, "1");
    EXPECT_EQ(call_json("DELETE", fmt::format("/{}", first)), OK);
    EXPECT_EQ(call("GET", "/count").body, "0");

    struct Failure {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string message;
    };
    const Failure failures[] = {
        {"GET", "/777", "", 500, "RecordNotFound Error: virtual_files - 777资源不存在!"},
        {"PUT", "/777", body.dump(), 500, "None of the records are updated"},
        {"GET", "/relational?relational_table=t&relational_id=1", "", 500, "not found"},
        {"POST", "/dir", R"({"id":[],"dir_id":1})", 500, "参数错误"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.target);
        auto reply = call(f.method, f.target, f.body);
        EXPECT_EQ(reply.status, f.status);
        EXPECT_EQ(json::parse(reply.body), json({{"message", f.message}, {"from", "server"}}));
    }
    // Unlike GET and PUT, these three answer 200 for an id that doesn't exist.
    for (const char* method : {"PATCH", "DELETE", "HEAD"}) EXPECT_EQ(call(method, "/777").status, 200);
    EXPECT_EQ(call("POST", "", R"({"name":"a","parent_id":1,"path":"/p"})").status, 422);
}

TEST_F(MembersApi, ListFiltersAndRelationalLookup) {
    // Even numbers go to parent 101 (13 rows), odd ones to 102 (12 rows), and the first three are
    // typed geo.
    for (int i = 0; i < 25; ++i) {
        member(i % 2 == 0 ? 101 : 102, fmt::format("/p/m{:02}.jpg", i), "h", i < 3 ? "geo" : "");
    }
    sql("UPDATE virtual_files SET type = NULL WHERE type = ''");
    sql("UPDATE virtual_files SET deleted_at = '2024-02-01 00:00:00' WHERE id <= 4");
    struct Case {
        std::string target;
        std::size_t rows;
    };
    // Without a limit, or with 0, a page has 20 rows; -1 lifts the limit. Pages count from 0:
    // limit 10 with page 2 skips 20 of the 25 rows and leaves 5. M1 finds m10 to m19 whatever the
    // case, search beats name, and the underscore in m_1 stands for one character, which gives
    // m01, m11 and m21.
    const Case cases[] = {
        {"", 20},           {"?limit=0", 20},         {"?limit=-1", 25},
        {"?limit=10&page=2", 5}, {"?parent_id=101&limit=100", 13}, {"?type=geo", 3},
        {"?deleted=true", 4}, {"?deleted=false&limit=100", 21}, {"?name=M1", 10},
        {"?search=m2&name=zzz", 5}, {"?search=m_1", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(call_json("GET", c.target).size(), c.rows);
    }
    EXPECT_EQ(call_json("GET", "?order_by=asc:path").at(0).at("path"), "/p/m00.jpg");
    EXPECT_EQ(call("GET", "/count?parent_id=102").body, "12");
    EXPECT_EQ(call("GET", "?deleted=1").status, 400);
    EXPECT_EQ(call("GET", "/relational?relational_table=t").status, 400);

    const auto linked = album("person", 0);
    sql("UPDATE virtual_directories SET relational_table = 'persons', relational_id = 9 WHERE id = ?",
        {linked});
    // A linked album without members gives an empty list, whereas no linked album at all is the
    // "not found" error of the first test.
    EXPECT_EQ(call_json("GET", "/relational?relational_table=persons&relational_id=9"), json::array());
    member(linked, "/p/x.jpg", "h");
    sql("UPDATE virtual_files SET deleted_at = '2024-02-01 00:00:00' WHERE parent_id = ?", {linked});
    EXPECT_EQ(call_json("GET", "/relational?relational_table=persons&relational_id=9").size(), 1u);
}

TEST_F(MembersApi, FilingImagesIntoAlbums) {
    const auto b = image("/p/b.jpg", "HB");
    const auto a = image("/p/a.jpg", "HA");
    const auto gone = image("/p/gone.jpg", "HG", true);
    const auto elsewhere = album("place", 0, "geo");
    member(elsewhere, "/p/a.jpg", "HA", "geo");

    // A dir_id of 0 creates an album. The image gone and the unknown id 999 are left out, hence
    // two files. Image b was both created and listed first, yet the cover is a's path.
    EXPECT_EQ(call_json("POST", "/dir", json({{"id", {b, a, gone, 999}}, {"dir_id", 0}}).dump()), OK);
    const auto made = static_cast<std::int32_t>(
        number("SELECT MAX(id) FROM virtual_directories"));
    auto album_row = db_.connection().query_one(
        "SELECT name, cover, files FROM virtual_directories WHERE id = ?", {made});
    ASSERT_TRUE(album_row && *album_row);
    const std::string name = *(*album_row)->at(0).text();
    EXPECT_EQ(name.size(), 14u);
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(*(*album_row)->at(1).text(), "/p/a.jpg");
    EXPECT_EQ((*album_row)->at(2).integer(), 2);
    EXPECT_EQ(members(made), 2);
    EXPECT_EQ(members(elsewhere), 1) << "a photo filed into an album stays in its place";
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories"), 2);

    EXPECT_EQ(call_json("POST", "/dir", json({{"id", {a, b}}, {"dir_id", made}}).dump()), OK);
    EXPECT_EQ(members(made), 2) << "paths it holds are not added twice";

    // Filing into a place album keeps its own place members and types the new ones.
    EXPECT_EQ(call_json("POST", "/dir", json({{"id", {a}}, {"dir_id", elsewhere}}).dump()), OK);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND type = 'geo'",
                     {elsewhere}),
              1);

    // Nearly all of these ids name no image. They must be passed over, and the length of the list
    // alone must not make the request fail.
    json ids = json::array();
    for (int i = 1; i <= 300000; ++i) ids.push_back(i);
    EXPECT_EQ(call_json("POST", "/dir", json({{"id", ids}, {"dir_id", made}}).dump()), OK);
    EXPECT_EQ(call("POST", "/dir", R"({"id":[1]})").status, 422);
}

}  // namespace
}  // namespace tesvani::server::route::virtual_files
