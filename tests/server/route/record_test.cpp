/*
 * Drives the key-value and task routes over HTTP against a running server, then checks the
 * replies, the rows read back and, for the settings row, the configuration in force in this
 * process. The fixture starts a fresh server and temporary database for each test, and its helpers
 * turn a route name into a request and a JSON answer. Task rows are added straight through the
 * database connection, since the task route refuses POST. Settings live in the process and not in
 * the database, so tear-down puts the defaults back once the server has stopped.
 */
#include "server/route/kv.h"

#include "config/config.h"
#include "database/connection.h"
#include "database/items/tasks.h"
#include "server/auth/settings.h"
#include "server/database_ext.h"
#include "server/server.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"

#include "server/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

namespace tesvani::server::route::kv {
namespace {

using json = nlohmann::ordered_json;
using test::HttpReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sent by call() only with a non-empty body; a request without one carries no content type.
const Headers JSON_TYPE{{"Content-Type", "application/json"}};

// A real server on a loopback port over a temporary library database.
class RecordApi : public testing::Test {
protected:
    void SetUp() override {
        database::PoolOptions pool;
        pool.url = db_.url(false);
        auto read_only = database::Connection::open(pool);
        ASSERT_TRUE(read_only) << read_only.error().describe();
        // Joins the connection the tests write through with a second one on the same database, so
        // rows added by a helper are visible to the routes.
        ext_ = std::make_unique<DatabaseConnectionExt>(DatabaseConnectionExt{db_.connection(), *read_only});
        ServerOptions options;
        // Port 0 lets the system pick a free port; call() asks server_->port() for the one in use.
        options.port = 0;
        options.handler_threads = 4;
        // The options hold a raw pointer, so ext_ has to outlive the server. It is declared before
        // server_ and is therefore destroyed after it.
        options.db = ext_.get();
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
    }

    void TearDown() override {
        // A failed ASSERT returns from SetUp early and leaves server_ null, yet TearDown still
        // runs.
        if (server_) server_->stop();
        // Without this, settings applied by a posted "config" row would carry over into the next
        // test.
        config::Config::apply(config::Config::defaults());
    }

    // Adds the /api prefix, so tests name routes as /kv or /task. Nothing is escaped here: a
    // target with special characters must arrive already encoded.
    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
        return test::request(server_->port(), method, fmt::format("/api{}", target),
                             body.empty() ? Headers{} : JSON_TYPE, body);
    }

    // ASSERT cannot be used in a function that returns a value, so a wrong status is recorded and
    // the body is parsed all the same; a body that is not JSON then throws.
    json get_json(std::string_view target) {
        auto reply = call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body);
    }

    // Accepts the object form as well as the array form. The id comes from the reply, and for a
    // key already stored it is the id of the existing row, which is how the tests tell an update
    // from an insert.
    std::int32_t post_kv(const json& body) {
        auto reply = call("POST", "/kv", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body).at("id").get<std::int32_t>();
    }

    void sql(const std::string& text, const database::Params& params = {}) {
        auto done = db_.connection().execute(text, params);
        ASSERT_TRUE(done) << done.error().describe();
    }

    // Members are built in this order before SetUp runs, so the login variables and the work
    // directory are settled before the server starts, and their destructors run after that of
    // server_. work_ must precede work_dir_, which reads its path.
    tesvani::test::ScopedEnv no_user_{auth::settings::USERNAME_VARIABLE, std::nullopt};
    tesvani::test::ScopedEnv no_password_{auth::settings::PASSWORD_VARIABLE, std::nullopt};
    tesvani::test::TempDir work_;
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::TempDatabase db_;
    std::unique_ptr<DatabaseConnectionExt> ext_;
    std::unique_ptr<Server> server_;
};

// A second post of a key replaces the value and nothing else: status stays 3, created_at stays the
// first one, and updated_at remains null even after an update.
TEST_F(RecordApi, KeyValueUpsertKeepsStatusAndCreation) {
    const auto id = post_kv({{"key", "a/b"}, {"value", {{"x", 1}}}, {"status", 3}});
    auto first = get_json(fmt::format("/kv/{}", id));
    EXPECT_EQ(first["key"], "a/b");
    EXPECT_EQ(first["value"], json({{"x", 1}}));

    struct Case {
        const char* name;
        json body;
        json value;
    };
    // The cases run in order against one row, each replacing the value left by the one before. The
    // array form is positional, key then value then status, so ["a/b", [1, 2], 7] stores [1, 2]
    // and its 7 is dropped like the other new statuses. The last case shows that an id or
    // created_at in the body has no effect.
    const Case cases[] = {
        {"other value and status", {{"key", "a/b"}, {"value", "two"}, {"status", 9}}, "two"},
        {"null value", {{"key", "a/b"}, {"value", nullptr}, {"status", 1}}, nullptr},
        {"array form", json::array({"a/b", {1, 2}, 7}), {1, 2}},
        {"extra members", {{"id", 999}, {"created_at", "2000-01-01T00:00:00Z"}, {"key", "a/b"}, {"value", 5}, {"status", 0}}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post_kv(c.body), id);
        // The slash within the key travels as %2F, which keeps the key in a single path segment.
        auto row = get_json("/kv/key/a%2Fb");
        EXPECT_EQ(row["id"], id);
        EXPECT_EQ(row["value"], c.value);
        EXPECT_EQ(row["status"], 3);
        EXPECT_EQ(row["created_at"], first["created_at"]);
        EXPECT_TRUE(row["updated_at"].is_null());
    }
    // Five posts of the same key, one row.
    EXPECT_EQ(get_json("/kv/count"), 1);
    // A raw slash makes two segments, which match no route. An absent key would answer 500, so the
    // 404 tells the two apart.
    EXPECT_EQ(call("GET", "/kv/key/a/b").status, 404);
}

// PATCH sets deleted_at and HEAD clears it, while lookup by key returns the row in both states.
TEST_F(RecordApi, KeyValueLookupAndSoftDelete) {
    const auto id = post_kv({{"key", "gone"}, {"value", 1}, {"status", 0}});
    EXPECT_EQ(call("PATCH", fmt::format("/kv/{}", id)).status, 200);
    EXPECT_FALSE(get_json("/kv/key/gone")["deleted_at"].is_null());
    // A soft-deleted key is updated and stays soft-deleted.
    EXPECT_EQ(post_kv({{"key", "gone"}, {"value", 2}, {"status", 0}}), id);
    auto row = get_json("/kv/key/gone");
    EXPECT_EQ(row["value"], 2);
    EXPECT_FALSE(row["deleted_at"].is_null());
    // On this route HEAD restores the row, unlike on tasks, where it is a GET without the body.
    EXPECT_EQ(call("HEAD", fmt::format("/kv/{}", id)).status, 200);
    EXPECT_TRUE(get_json("/kv/key/gone")["deleted_at"].is_null());

    // A missing record is a 500 with a message, not a 404. The lookup by key names just the table,
    // the lookup by id adds the id.
    auto missing = call("GET", "/kv/key/absent");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(json::parse(missing.body), json({{"message", "RecordNotFound Error: kv 资源不存在!"}, {"from", "server"}}));
    auto missing_id = call("GET", "/kv/999");
    EXPECT_EQ(json::parse(missing_id.body)["message"], "RecordNotFound Error: kv - 999资源不存在!");

    // In turn: no status, a numeric key, an array one item short, and a status given as text. All
    // are refused with 422, and the count after the loop shows that none added a row.
    for (const char* body : {R"({"key": "k", "value": 1})", R"({"key": 1, "value": 1, "status": 0})",
                             R"(["k", 1])", R"({"key": "k", "value": 1, "status": "0"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(call("POST", "/kv", body).status, 422);
    }
    EXPECT_EQ(get_json("/kv/count"), 1);
}

TEST_F(RecordApi, ConfigKeyAppliesOnlyValidSettings) {
    auto settings = config::Config::defaults();
    nlohmann::json document = nlohmann::json::parse(R"({"opener": [{"path": "/usr/bin/true", "name": "t", "type": "image_viewer"}]})");
    // Checks the document on its own first, so that a later failure points to the route and not to
    // the test data.
    auto merged = config::Config::from_json(document);
    ASSERT_TRUE(merged) << merged.error().describe();

    // "Config" is an ordinary key: stored, nothing reloaded.
    post_kv({{"key", "Config"}, {"value", document}, {"status", 0}});
    EXPECT_FALSE(config::cfg().opener);

    // The same document under the lower-case key is applied within the request: the settings are
    // read straight after the reply, with no reload or wait.
    const auto id = post_kv({{"key", "config"}, {"value", document}, {"status", 0}});
    ASSERT_TRUE(config::cfg().opener);
    EXPECT_EQ(config::cfg().opener->at(0).path, "/usr/bin/true");
    // A copy of the whole row, against which every refused write below is compared, timestamps
    // included.
    const auto stored = get_json("/kv/key/config");

    // An invalid document changes neither the row nor the settings in force.
    // Ignore-rule kinds are read as texts only: the numbers older versions stored are refused.
    for (const char* invalid : {R"({"opener": "not a list"})", R"([1, 2, 3])", R"("text")",
                                R"({"scan_option": {"ignore": [{"content": "x", "kind": 1}]}})"}) {
        SCOPED_TRACE(invalid);
        auto reply = call("POST", "/kv", json({{"key", "config"}, {"value", json::parse(invalid)}, {"status", 0}}).dump());
        // The body is a well-formed key-value record, so it passes the check that answers 422; the
        // settings check then refuses the value with 500.
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_FALSE(json::parse(reply.body)["message"].get<std::string>().empty());
        auto put = call("PUT", fmt::format("/kv/{}", id),
                        json({{"key", "config"}, {"value", json::parse(invalid)}, {"status", 0}}).dump());
        EXPECT_EQ(put.status, 500) << put.body;
        EXPECT_EQ(get_json("/kv/key/config"), stored);
        ASSERT_TRUE(config::cfg().opener);
    }
}

TEST_F(RecordApi, ConfigKeyAppliesAlikeThroughPostAndPut) {
    // Both write paths of the settings row put the stored settings in force at once.
    const auto id = post_kv({{"key", "config"}, {"value", {{"auto_delete_missing", true}}}, {"status", 0}});
    EXPECT_EQ(config::cfg().auto_delete_missing, std::optional<bool>(true));
    // The post left the setting true, so starting with false makes each pass flip it, and a put
    // that applied nothing would be noticed.
    for (bool on : {false, true, false}) {
        SCOPED_TRACE(on);
        auto put = call("PUT", fmt::format("/kv/{}", id),
                        json({{"key", "config"}, {"value", {{"auto_delete_missing", on}}}, {"status", 0}}).dump());
        EXPECT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(get_json("/kv/key/config")["value"]["auto_delete_missing"], on);
        EXPECT_EQ(config::cfg().auto_delete_missing, std::optional<bool>(on));
    }
    // A put to a row that is not there changes nothing in force.
    auto missing = call("PUT", "/kv/999", json({{"key", "config"}, {"value", {{"auto_delete_missing", true}}}, {"status", 0}}).dump());
    EXPECT_NE(missing.status, 200);
    // The last pass left false and the failed put asked for true, so a value applied by mistake
    // would show here.
    EXPECT_EQ(config::cfg().auto_delete_missing, std::optional<bool>(false));
}

TEST_F(RecordApi, KeyValueCleanEmptiesEverything) {
    // Cleaning an empty table succeeds too.
    EXPECT_EQ(call("DELETE", "/kv").body, R"({"message":"ok"})");
    post_kv({{"key", "config"}, {"value", json::object()}, {"status", 0}});
    const auto id = post_kv({{"key", "other"}, {"value", 1}, {"status", 0}});
    call("PATCH", fmt::format("/kv/{}", id));
    // The soft-deleted row still counts.
    EXPECT_EQ(get_json("/kv/count"), 2);
    // The key filter matches part of a key: "conf" finds "config".
    EXPECT_EQ(get_json("/kv?key=conf").size(), 1u);
    // The clean takes no notice of the filter: the query names one key, yet both rows are gone
    // afterwards.
    EXPECT_EQ(call("DELETE", "/kv?key=other").body, R"({"message":"ok"})");
    EXPECT_EQ(get_json("/kv/count"), 0);
    EXPECT_EQ(get_json("/kv"), json::array());
}

class TaskApi : public RecordApi {
protected:
    // The second text becomes the row's extra column as well as "from" in the content, so
    // "/lib/a.jpg" gives extra "/lib/a.jpg" and a "to" of "/lib/a.jpg.new". The transaction's
    // result is asserted, but a failure ends just this helper, not the calling test.
    void add_task(const std::string& type, const std::string& from) {
        auto done = db_.connection().transaction([&](database::Session& tx) {
            return database::items::tasks::set(
                tx, type, from, {{"type", type}, {"from", from}, {"to", from + ".new"}, {"overwrite", false}});
        });
        ASSERT_TRUE(done) << done.error().describe();
    }
};

TEST_F(TaskApi, FilterTable) {
    add_task("rename", "/lib/a.jpg");
    add_task("remove", "/lib/b.jpg");
    add_task("copy", "/lib/c.jpg");
    add_task("none", "/lib/a.jpg");
    // The type filter finds part of the text in either case, and "_" stands for one character, so
    // "_o_y" finds "copy". The extra filter needs the whole text: "/lib/a" finds nothing. Several
    // filters must all hold.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {"rename", "remove", "copy", "none"}},
        {"type=ren", {"rename"}},
        {"type=REN", {"rename"}},
        {"type=e", {"rename", "remove", "none"}},
        {"type=_o_y", {"copy"}},
        {"extra=/lib/a.jpg", {"rename", "none"}},
        {"extra=/lib/a", {}},
        {"status=0&type=co", {"copy"}},
        {"status=1", {}},
    };
    for (const auto& [query, types] : cases) {
        SCOPED_TRACE(query);
        // Ordering by id gives the order of insertion, which the comparison of the two vectors
        // depends on. The filter comes last, so the empty case merely leaves a trailing "&".
        auto rows = get_json(fmt::format("/task?limit=100&order_by=asc:id&{}", query));
        std::vector<std::string> got;
        for (const auto& row : rows) got.push_back(row["type"]);
        EXPECT_EQ(got, types);
        EXPECT_EQ(get_json(fmt::format("/task/count?{}", query)), types.size());
    }
    // A status that is not an integer and a repeated filter are refused by the list and the count
    // alike.
    for (const char* query : {"status=abc", "status=1.5", "type=a&type=b"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(call("GET", fmt::format("/task?{}", query)).status, 400);
        EXPECT_EQ(call("GET", fmt::format("/task/count?{}", query)).status, 400);
    }
    // The ordered JSON type keeps members as they came in the reply, which makes their order
    // testable.
    auto row = get_json("/task?order_by=asc:id&limit=1")[0];
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "content", "extra", "status", "created_at", "updated_at", "deleted_at"}));
    // Parsed again into the type that sorts its members, so the content is compared without regard
    // to order.
    EXPECT_EQ(nlohmann::json::parse(row["content"].dump()),
              nlohmann::json({{"type", "rename"}, {"from", "/lib/a.jpg"}, {"to", "/lib/a.jpg.new"}, {"overwrite", false}}));
}

TEST_F(TaskApi, UpdateRemoveAndClean) {
    add_task("rename", "/lib/a.jpg");
    const auto id = get_json("/task")[0]["id"].get<std::int32_t>();
    const auto created = get_json(fmt::format("/task/{}", id))["created_at"];

    // The body leaves out extra, which keeps its stored value, whereas an explicit null replaces
    // the content.
    ASSERT_EQ(call("PUT", fmt::format("/task/{}", id), R"({"type": "x", "content": null, "status": 4})").status, 200);
    auto row = get_json(fmt::format("/task/{}", id));
    EXPECT_TRUE(row["content"].is_null());
    EXPECT_EQ(row["extra"], "/lib/a.jpg");
    EXPECT_EQ(row["status"], 4);
    EXPECT_EQ(row["created_at"], created);
    EXPECT_TRUE(row["updated_at"].is_null());
    // In the array form extra is the third item, between content and status.
    ASSERT_EQ(call("PUT", fmt::format("/task/{}", id), R"(["y", {"a": 1}, "/other", 5])").status, 200);
    EXPECT_EQ(get_json(fmt::format("/task/{}", id))["extra"], "/other");
    // Status, unlike extra, may not be left out.
    EXPECT_EQ(call("PUT", fmt::format("/task/{}", id), R"({"type": "x", "content": 1})").status, 422);

    // A put that finds no row is an error, while a delete of an absent id below answers ok.
    auto absent = call("PUT", "/task/999", R"({"type": "x", "content": 1, "status": 0})");
    EXPECT_EQ(absent.status, 500);
    EXPECT_EQ(json::parse(absent.body)["message"], "None of the records are updated");
    EXPECT_EQ(get_json("/task/count"), 1);
    EXPECT_EQ(json::parse(call("GET", "/task/999").body)["message"], "RecordNotFound Error: tasks - 999资源不存在!");
    EXPECT_EQ(call("DELETE", "/task/999").body, R"({"message":"ok"})");

    // No create, soft delete or restore: HEAD is the GET without its body.
    EXPECT_EQ(call("POST", "/task", "{}").status, 405);
    EXPECT_EQ(call("PATCH", fmt::format("/task/{}", id)).status, 405);
    auto head = call("HEAD", fmt::format("/task/{}", id));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    add_task("copy", "/lib/b.jpg");
    EXPECT_EQ(call("DELETE", fmt::format("/task/{}", id)).body, R"({"message":"ok"})");
    EXPECT_EQ(get_json("/task/count"), 1);
    // The remaining task has status 0, so the filter matches nothing, and still the table is
    // emptied.
    EXPECT_EQ(call("DELETE", "/task?status=1").body, R"({"message":"ok"})");
    EXPECT_EQ(get_json("/task/count"), 0);
}

}  // namespace
}  // namespace tesvani::server::route::kv
