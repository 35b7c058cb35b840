#include "server/route/folders.h"

#include "server/route/api_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <string>
#include <vector>

namespace tesvani::server::route::folders {
namespace {

using json = nlohmann::json;

class FoldersApi : public test::ApiServer {
protected:
    FoldersApi() : ApiServer("/api/folders") {}

    std::int32_t folder(const std::string& name, const std::string& path, const char* created,
                        std::optional<std::string> type = std::nullopt, bool deleted = false) {
        sql("INSERT INTO folders (name, type, path, created_at, deleted_at) VALUES (?, ?, ?, ?, ?)",
            {name, type, path, std::string(created),
             deleted ? database::Value("2024-05-01T00:00:00Z") : database::Value()});
        return static_cast<std::int32_t>(number("SELECT MAX(id) FROM folders"));
    }

    std::vector<std::string> names(std::string_view query) {
        std::vector<std::string> out;
        for (const auto& row : call_json("GET", query)) out.push_back(row.at("name"));
        return out;
    }
};

TEST_F(FoldersApi, ListFilterCountAndOne) {
    const auto a = folder("a", "/photos/a", "2024-01-01T00:00:00Z");
    folder("abc", "/photos/abc", "2024-01-02T00:00:00Z");
    folder("gone", "/photos/gone", "2024-01-03T00:00:00Z", std::nullopt, true);
    folder("typed", "/m/2021", "2024-01-04T00:00:00Z", "mobile");
    folder("blank", "/e/x", "2024-01-05T00:00:00Z", "");

    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {"gone", "abc", "a"}},
        {"?deleted=false", {"abc", "a"}},
        {"?deleted=true", {"gone"}},
        {"?type=mobile", {"typed"}},
        {"?type=", {"blank"}},
        {"?search=abc&path=zzz", {"abc"}},
        {"?path=%25", {"gone", "abc", "a"}},
        {"?order_by=asc:path&limit=2", {"a", "abc"}},
        {"?limit=1&page=2", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.query), c.names) << c.query;
    EXPECT_EQ(call_json("GET", "/count"), 3);
    EXPECT_EQ(call_json("GET", "/count?deleted=false"), 2);

    auto row = nlohmann::ordered_json::parse(call("GET", fmt::format("/{}", a)).body);
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "path", "images", "created_at", "updated_at",
                                              "deleted_at"}));
    auto missing = call("GET", "/7777");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(json::parse(missing.body)["message"], "RecordNotFound Error: folders - 7777资源不存在!");
    EXPECT_EQ(call("GET", "/x").status, 400);
    EXPECT_EQ(call("GET", "/count?deleted=maybe").status, 400);
}

TEST_F(FoldersApi, UpdateDisableAndRestore) {
    const auto id = folder("a", "/photos/a", "2024-01-01T00:00:00Z", "x");
    sql("UPDATE folders SET images = 4 WHERE id = ?", {id});
    // The stored text changes only: the path is neither checked nor followed.
    EXPECT_EQ(call_json("PUT", fmt::format("/{}", id), R"({"name":"A","path":"/anything"})"),
              json({{"message", "ok"}}));
    auto row = call_json("GET", fmt::format("/{}", id));
    EXPECT_EQ(row["path"], "/anything");
    EXPECT_EQ(row["type"], "x");
    EXPECT_EQ(row["images"], 4);
    EXPECT_FALSE(row["updated_at"].is_null());
    EXPECT_EQ(call_json("PUT", fmt::format("/{}", id), R"(["B","/b",null,7])"), json({{"message", "ok"}}));
    EXPECT_EQ(call_json("GET", fmt::format("/{}", id))["images"], 7);
    auto unknown = call("PUT", "/999", R"({"name":"A","path":"/a"})");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(json::parse(unknown.body)["message"], "None of the records are updated");
    EXPECT_EQ(call("PUT", fmt::format("/{}", id), R"({"name":"A"})").status, 422);
    const auto twice = call("PUT", fmt::format("/{}", id), R"({"name":"A","path":"/a","name":"B"})").status;
    EXPECT_TRUE(twice == 400 || twice == 422) << twice;
    EXPECT_EQ(call_json("GET", fmt::format("/{}", id))["name"], "B");

    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", id)), json({{"message", "ok"}}));
    EXPECT_EQ(call_json("GET", "/count?deleted=true&type=x"), 1);
    auto head = call("HEAD", fmt::format("/{}", id));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length").value_or(""), "16");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(call_json("GET", "/count?deleted=true&type=x"), 0);
    EXPECT_EQ(call("PATCH", "/999").status, 200);
}

}  // namespace
}  // namespace tesvani::server::route::folders
