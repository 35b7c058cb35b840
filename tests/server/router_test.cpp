/*
 * Builds a router tree like the server's and checks which handler a method and path reach. Each
 * handler answers with its own name, and call() turns a match into a short string, so the tables
 * compare plain text. The tests cover literals against captures, the methods listed for a wrong
 * method, the decoding of captured segments, and layers wrapped around handlers.
 */
#include "server/router.h"

#include <gtest/gtest.h>

namespace tesvani::server {
namespace {

// A handler that answers with its own name, so a match shows which route it reached.
Handler named(std::string name) {
    return [name](Request&) -> error::HandlerResult { return Reply::text(name); };
}

// Gives "404", or "405:" with each allowed method and a space after it, or the body of the handler
// that matched. The trailing space is part of the expected strings. Captures go to params only on
// a match, replacing what the map held before.
std::string call(const Router& router, Method method, std::string_view path,
                 std::map<std::string, std::string, std::less<>>* params = nullptr) {
    std::map<std::string, std::string, std::less<>> captured;
    auto match = router.match(method, path, captured);
    if (match.kind == Match::Kind::NotFound) return "404";
    if (match.kind == Match::Kind::MethodNotAllowed) {
        std::string allow = "405:";
        for (auto m : match.allowed) allow += std::string(method_name(m)) + " ";
        return allow;
    }
    Request request;
    request.params = captured;
    if (params) *params = captured;
    return (*match.handler)(request)->body;
}

Router resources() {
    Router faces;
    // The handlers are given by position: list, create, clean, find_one, update, remove, disable,
    // restore, count. Swapping two would still compile and only show up in the table of the first
    // test.
    faces.resource({named("list"), named("create"), named("clean"), named("find_one"), named("update"),
                    named("remove"), named("disable"), named("restore"), named("count")});
    faces.get("/:id/image", named("face_to_image"));
    faces.get("/stats/refresh", named("stats_refresh"));
    Router task;
    // An empty handler leaves its method unregistered. That is why POST on /api/task is answered
    // with GET and DELETE as the allowed methods, and why PATCH on an id lists neither PATCH nor
    // HEAD.
    task.resource({named("task_list"), {}, named("task_clean"), named("task_find"), named("task_update"),
                   named("task_remove"), {}, {}, named("task_count")});
    Router kv;
    kv.get("/key/:key", named("by_key"));
    kv.get("/count", named("kv_count"));
    Router albums;
    albums.del("/image/:dir_id/:id", named("remove_image"));

    Router api;
    api.get("/", named("api"));
    api.nest("/faces", std::move(faces));
    api.nest("/task", std::move(task));
    api.nest("/kv", std::move(kv));
    api.nest("/virtual_directories", std::move(albums));
    Router root;
    root.get("/_ping", named("ping"));
    root.nest("/api", std::move(api));
    return root;
}

TEST(ServerRouter, MatchesNestedResourcesWithLiteralsFirst) {
    auto router = resources();
    struct Case {
        Method method;
        std::string path;
        std::string expected;
    };
    // The nested "/" answers at the prefix itself, without a trailing slash. Literals go before
    // captures, but only as far as they lead to a route: count alone is its own route, while
    // count/image falls back to /:id/image.
    const Case cases[] = {
        {Method::Get, "/api", "api"},
        {Method::Get, "/api/", "404"},
        {Method::Get, "/api/faces", "list"},
        {Method::Get, "/api/faces/", "404"},
        {Method::Post, "/api/faces", "create"},
        {Method::Delete, "/api/faces", "clean"},
        {Method::Get, "/api/faces/count", "count"},
        {Method::Get, "/api/faces/7", "find_one"},
        {Method::Put, "/api/faces/7", "update"},
        {Method::Delete, "/api/faces/7", "remove"},
        {Method::Patch, "/api/faces/7", "disable"},
        {Method::Head, "/api/faces/7", "restore"},
        {Method::Get, "/api/faces/7/image", "face_to_image"},
        {Method::Get, "/api/faces/count/image", "face_to_image"},
        // A group of routes is no id; below it a path may still reach a capture.
        {Method::Get, "/api/faces/stats", "404"},
        {Method::Get, "/api/faces/stats/refresh", "stats_refresh"},
        {Method::Get, "/api/faces/stats/image", "face_to_image"},
        {Method::Post, "/api/faces/count", "405:GET "},
        {Method::Post, "/api/task", "405:GET DELETE "},
        {Method::Patch, "/api/task/1", "405:GET PUT DELETE "},
        {Method::Get, "/api/kv/count", "kv_count"},
        {Method::Get, "/api/kv/key/count", "by_key"},
        {Method::Get, "/api//faces", "404"},
        {Method::Get, "/_ping", "ping"},
        {Method::Post, "/_ping", "405:GET "},
        {Method::Get, "/nothing", "404"},
        {Method::Get, "", "404"},
        {Method::Get, "relative", "404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.path);
        EXPECT_EQ(call(router, c.method, c.path), c.expected);
    }
}

TEST(ServerRouter, CapturesAreDecodedPerSegment) {
    auto router = resources();
    std::map<std::string, std::string, std::less<>> params;
    EXPECT_EQ(call(router, Method::Delete, "/api/virtual_directories/image/4/9", &params), "remove_image");
    EXPECT_EQ(params["dir_id"], "4");
    EXPECT_EQ(params["id"], "9");
    // The path is split before it is decoded, so the encoded slash stays inside one segment and
    // arrives in the capture as a real slash.
    EXPECT_EQ(call(router, Method::Get, "/api/kv/key/a%20b%2Fc", &params), "by_key");
    EXPECT_EQ(params["key"], "a b/c");
    // An encoded literal still reaches the literal route.
    EXPECT_EQ(call(router, Method::Get, "/api/faces/%63ount"), "count");
}

TEST(ServerRouter, LayersWrapEveryRouteRegisteredBefore) {
    Router router;
    router.get("/inner", named("inner"));
    router.layer([](Request& request, const Handler& next) -> error::HandlerResult {
        if (request.path == "/blocked") return error::status(403, "no");
        return next(request);
    });
    std::map<std::string, std::string, std::less<>> params;
    // The handler is fetched once by route and then called with requests of other paths. The layer
    // is therefore part of the stored handler: it sees the request first and can answer without
    // calling the inner one.
    auto match = router.match(Method::Get, "/inner", params);
    ASSERT_EQ(match.kind, Match::Kind::Found);
    Request blocked;
    blocked.path = "/blocked";
    EXPECT_TRUE((*match.handler)(blocked).has_error());
    Request passing;
    passing.path = "/inner";
    EXPECT_EQ((*match.handler)(passing)->body, "inner");
}

}  // namespace
}  // namespace tesvani::server
