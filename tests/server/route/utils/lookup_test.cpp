/*
 * Checks the routes that look things up: colours, place names, folder trees, sub-folders and the
 * home folder. The tree tests watch two sides at once, the route's answer and the row it leaves in
 * the kv table, which they read through the fixture's own database connection. tree_cache_key
 * links the two, and the start-up pre-read has to arrive at the same key for its work to be found.
 * Folders are added on disk between requests, so a stale answer shows that the cache was used and
 * a fresh one that the disk was read.
 */
#include "server/route/utils/utils_fixture.h"

#include "database/database.h"
#include "native_bridge/fs.h"
#include "server/route/utils/tree.h"

#include <t1ha/t1ha.h>

namespace tesvani::server::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

using UtilsLookup = UtilsApi;

TEST_F(UtilsLookup, ColorsAnswerTheAskedCountWithinBounds) {
    struct Case {
        const char* query;
        int status;
        json body;  // checked when not null
    };
    // Lightness is clamped, so 7 gives the same white as 1. The count is not: 0 and below is a 500
    // with a JSON message, above 4096 a 400, and 4096 itself still passes.
    const Case cases[] = {
        {"n=1", 200, json::array({"#D70071"})},
        {"n=3&lightness=1", 200, json::array({"#FFFFFF", "#FFFFFF", "#FFFFFF"})},
        {"n=2&lightness=0", 200, json::array({"#000000", "#000000"})},
        {"n=2&lightness=7", 200, json::array({"#FFFFFF", "#FFFFFF"})},
        {"n=4096", 200, nullptr},
        {"n=0", 500, {{"message", "n must be greater than 0"}, {"from", "server"}}},
        {"n=-3", 500, {{"message", "n must be greater than 0"}, {"from", "server"}}},
        {"n=4097", 400, nullptr},
        {"n=2147483647", 400, nullptr},
        {"lightness=0.5", 400, nullptr},
        {"n=2&n=3", 400, nullptr},
        {"n=2&saturation=x", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = call("GET", std::string("/colors?") + c.query);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.body.is_null()) {
            // Parsing without exceptions turns a reply that is not JSON into a discarded value,
            // which shows up as a mismatch instead of ending the test.
            EXPECT_EQ(json::parse(reply.body, nullptr, false), c.body);
        }
    }
    // A saturation below zero acts as none at all, and without saturation the hue no longer shows,
    // so five different hues give one colour.
    auto grey = call_json("GET", "/colors?n=5&saturation=-2");
    ASSERT_EQ(grey.size(), 5u);
    for (const auto& colour : grey) EXPECT_EQ(colour, grey[0]);
    EXPECT_EQ(call_json("GET", "/colors?n=4096").size(), 4096u);
}

TEST_F(UtilsLookup, PlaceNamesTheCountryOutsideChina) {
    auto beijing = call_json("POST", "/place", R"({"latitude": 39.9042, "longitude": 116.4074})");
    // Fatal, because reading a string out of a null name would throw on the next line.
    ASSERT_TRUE(beijing["name"].is_string());
    EXPECT_NE(beijing["name"].get<std::string>().find("北京"), std::string::npos) << beijing;
    // rfind with position 0 can match only at the very start, so it works as a prefix test: 0
    // means the name begins with the country, npos that it does not.
    EXPECT_NE(beijing["name"].get<std::string>().rfind("中国,", 0), 0u) << beijing;

    auto paris = call_json("POST", "/place", R"({"latitude": 48.8566, "longitude": 2.3522, "x": 1})");
    EXPECT_EQ(paris["name"].get<std::string>().rfind("法国,", 0), 0u) << paris;

    // No distance limit: the open sea names the nearest place on land.
    auto sea = call_json("POST", "/place", R"({"latitude": 0, "longitude": -30})");
    EXPECT_TRUE(sea["name"].is_string()) << sea;

    // In turn: a missing member, a string where a number belongs, an array instead of an object,
    // and text that is not JSON. Only a failure is asked for, not a certain status.
    for (const char* body : {R"({"latitude": 1})", R"({"latitude": "1", "longitude": 2})", "[]", "x"}) {
        SCOPED_TRACE(body);
        EXPECT_GE(call("POST", "/place", body).status, 400);
    }
}

class UtilsTree : public UtilsApi {
protected:
    json trees(const json& body) { return call_json("POST", "/dir_trees", body.dump()); }
    // Reads the row past the route. A failed query, a missing row and a value without text all
    // give nullopt, but a stored JSON null comes back as the text "null".
    std::optional<std::string> cached(const std::string& key) {
        auto value = db_.connection().query_value("SELECT value FROM kv WHERE key = ?", {key});
        if (!value || !*value || !(*value)->text()) return std::nullopt;
        return *(*value)->text();
    }
};

TEST_F(UtilsTree, TreesAreCachedPerRootsOrderAndFilter) {
    const auto root = files_.path().string();
    stdfs::create_directories(files_ / "a/b");
    stdfs::create_directories(files_ / "c");

    const auto first = trees({{"path", {root}}});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["path"], root);
    // Counts a and c; b is nested inside a and does not appear at this level.
    EXPECT_EQ(first[0]["children"].size(), 2u);
    // The request above left filter_files out, so finding its entry under true also pins the
    // default.
    const auto key = route::utils::tree_cache_key({root}, true);
    // The key is a hash of the root and the flag joined by a dash, printed as 16 upper-case hex
    // digits with leading zeros. If this text or the seed changed, entries already stored would no
    // longer be found.
    const std::string source = root + "-true";
    EXPECT_EQ(key, fmt::format("tree:{:016X}", t1ha::t1ha0(source.data(), source.size(), 42)));
    ASSERT_TRUE(cached(key));

    // A new folder stays unseen while the entry is used, and shows once forced.
    stdfs::create_directories(files_ / "d");
    // A null force is accepted and means the same as false; the answer still lacks d.
    EXPECT_EQ(trees({{"path", {root}}, {"force", nullptr}}), first);
    EXPECT_EQ(trees({{"path", {root}}, {"force", false}}), first);
    // The cached answer keeps the members in their order.
    EXPECT_EQ(call("POST", "/dir_trees", json{{"path", {root}}}.dump()).body.rfind(R"([{"id":)", 0), 0u);
    // A forced request finds a, c and d. The unforced one after it sees three as well, so forcing
    // also rewrites the stored entry.
    EXPECT_EQ(trees({{"path", {root}}, {"force", true}})[0]["children"].size(), 3u);
    EXPECT_EQ(trees({{"path", {root}}})[0]["children"].size(), 3u);

    // Other orders and the other flag are other entries.
    EXPECT_NE(route::utils::tree_cache_key({root, "/x"}, true), route::utils::tree_cache_key({"/x", root}, true));
    EXPECT_NE(route::utils::tree_cache_key({root}, false), key);
    trees({{"path", {root}}, {"filter_files", false}});
    EXPECT_TRUE(cached(route::utils::tree_cache_key({root}, false)));

    // A stored null is a miss and is replaced.
    sql("UPDATE kv SET value = 'null' WHERE key = ?", {key});
    EXPECT_EQ(trees({{"path", {root}}})[0]["children"].size(), 3u);
    EXPECT_NE(cached(key), "null");

    // No roots: an empty answer, stored too.
    EXPECT_EQ(trees({{"path", json::array()}}), json::array());
    // The entry exists under the key of an empty list, so an empty result is cached like any
    // other.
    EXPECT_EQ(cached(route::utils::tree_cache_key({}, true)), "[]");

    for (const char* body : {"{}", R"({"path": "/"})", R"({"path": ["/"], "force": 1})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/dir_trees", body).status, 422);
    }
}

// The start-up pre-read stores the library folders' trees where the route's first request finds
// them.
TEST_F(UtilsTree, StartUpPreReadIsServedByTheRoute) {
    const auto older = (files_ / "older").string();
    const auto newer = (files_ / "newer").string();
    stdfs::create_directories(files_ / "older/kept");
    stdfs::create_directories(files_ / "newer");
    sql("INSERT INTO folders (name, path, created_at) VALUES ('o', ?, '2024-01-01T00:00:00Z'), "
        "('n', ?, '2024-02-01T00:00:00Z')",
        {older, newer});
    {
        // The pre-read works on the process's own library, so the variable must be set before
        // init, and the library is closed again before the block ends.
        tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
        ASSERT_TRUE(database::init().has_value());
        ASSERT_TRUE(native_bridge::fs::pre_read_dir_trees());
        ASSERT_TRUE(database::database_close().has_value());
    }
    // Folders made after the pre-read stay unseen: the answer is the stored one.
    stdfs::create_directories(files_ / "older/late");
    // The key depends on the order of the roots, and this is the reverse of the order they were
    // inserted in. The stored tree is found only if the pre-read listed them newer first.
    const auto served = trees({{"path", {newer, older}}});
    ASSERT_EQ(served.size(), 2u);
    ASSERT_EQ(served[1]["children"].size(), 1u);
    EXPECT_EQ(served[1]["children"][0]["name"], "kept");
    // Forcing finds kept and late, which proves that late was on disk and the single child above
    // came from the cache.
    EXPECT_EQ(trees({{"path", {newer, older}}, {"force", true}})[1]["children"].size(), 2u);
}

TEST_F(UtilsTree, ChildrenListOnlyDirectSubFolders) {
    stdfs::create_directories(files_ / "one/deeper");
    stdfs::create_directories(files_ / "two");
    tesvani::test::write_file(files_ / "file.txt", "x");
    // The link leads to a folder and is still left out of the listing, as the file is.
    stdfs::create_directory_symlink(files_ / "one", files_ / "link");

    // Without a path the answer is the root entry itself, with no children listed.
    auto root = call_json("POST", "/dir_children", "{}");
    EXPECT_EQ(root, json::parse(R"([{"id":0,"level":0,"path":"/","name":"/","children":[]}])"));
    EXPECT_EQ(call_json("POST", "/dir_children", R"({"path": null})"), root);

    auto listed = call_json("POST", "/dir_children", json{{"path", files_.path().string()}}.dump());
    std::vector<std::string> names;
    // The order of a directory listing is unspecified, so ids are compared with positions, and the
    // names are sorted before they are compared.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i]["id"], i);
        EXPECT_EQ(listed[i]["level"], 0);
        EXPECT_EQ(listed[i]["path"], (files_ / listed[i]["name"].get<std::string>()).string());
        names.push_back(listed[i]["name"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

    // A path without the leading slash is read from the root.
    auto relative = files_.path().string().substr(1);
    // The whole answer has to match, so the paths come back absolute even when the request's was
    // not.
    EXPECT_EQ(call_json("POST", "/dir_children", json{{"path", relative}}.dump()), listed);
    EXPECT_EQ(call_json("POST", "/dir_children", json{{"path", (files_ / "two").string()}}.dump()), json::array());

    auto file = call("POST", "/dir_children", json{{"path", (files_ / "file.txt").string()}}.dump());
    // A file and a missing path both give 500, but only the file's message is pinned.
    EXPECT_EQ(file.status, 500);
    EXPECT_EQ(json::parse(file.body)["message"], "Not a directory");
    EXPECT_EQ(call("POST", "/dir_children", json{{"path", (files_ / "none").string()}}.dump()).status, 500);
}

TEST_F(UtilsTree, HomeDirIsTheFolderPickersStart) {
    // Set after the fixture's set-up, so the route has to look at HOME when it is asked, not at
    // start-up.
    tesvani::test::ScopedEnv home("HOME", files_.path().string());
    EXPECT_EQ(call_json("GET", "/home_dir"), (json{{"path", files_.path().string()}}));
}

}  // namespace
}  // namespace tesvani::server::test
