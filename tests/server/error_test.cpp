/*
 * Checks how an error becomes what a client and a log reader see, mostly by tables of input and
 * expected output. The HTTP status travels as a text prefix such as "404|" in the outermost
 * context. report joins the context chain into one text, split_status takes the prefix off, and
 * to_reply builds a JSON body from what remains. The later tests cover texts with secrets masked,
 * durations and reason phrases.
 */
#include "server/error.h"

#include <gtest/gtest.h>

namespace tesvani::server::error {
namespace {

// The text before the first bar counts as a status if it parses as an unsigned 16-bit number, a
// leading plus allowed. It is then cut off even outside 100 to 999, where the status falls back to
// 500: "42|x" gives 500 and "x". A prefix that does not parse stays in the message, so "65536|x",
// one above the 16-bit maximum, keeps its whole text.
TEST(ServerError, StatusPrefixChoosesTheStatus) {
    struct Case {
        std::string report;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"404|File not found", 404, "File not found"},
        {"404|", 404, ""},
        {"404|a|b", 404, "a|b"},
        {"+404|x", 404, "x"},
        {"100|x", 100, "x"},
        {"999|x", 999, "x"},
        {"42|x", 500, "x"},
        {"0|x", 500, "x"},
        {"1000|x", 500, "x"},
        {"65535|x", 500, "x"},
        {"65536|x", 500, "65536|x"},
        {"-404|x", 500, "-404|x"},
        {"|x", 500, "|x"},
        {"+|x", 500, "+|x"},
        {"abc|x", 500, "abc|x"},
        {" 404|x", 500, " 404|x"},
        {"no bar", 500, "no bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        auto split = split_status(c.report);
        EXPECT_EQ(split.status, c.status);
        EXPECT_EQ(split.message, c.message);
    }
}

// Each context call wraps the error so far, so the last one added heads the report and the root
// error ends it. A single cause is only indented; two are numbered from 0, and a further line of a
// cause gets seven spaces to line up after "1: ".
TEST(ServerError, ReportListsCausesIndentedOrNumbered) {
    EXPECT_EQ(report(utils::Error("alone")), "alone");
    EXPECT_EQ(report(utils::Error("root").context("404|Not here")),
              "404|Not here\n\nCaused by:\n    root");
    EXPECT_EQ(report(utils::Error("line one\nline two").context("b").context("a")),
              "a\n\nCaused by:\n    0: b\n    1: line one\n       line two");
}

TEST(ServerError, ReplyCarriesStatusAndJsonBody) {
    // The prefix leaves the message but the causes stay in it, their line breaks escaped for JSON.
    auto reply = to_reply(utils::Error("cause").context("404|Not here"));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, R"({"message":"Not here\n\nCaused by:\n    cause","from":"server"})");

    // A prefix that stands only in a cause has no effect.
    EXPECT_EQ(to_reply(utils::Error("404|inner").context("outer")).status, 500);
    EXPECT_EQ(to_reply(status(418, "tea")).body, R"({"message":"tea","from":"server"})");
}

// A masked value becomes six asterisks whatever its length, even when empty, while its key keeps
// the spelling it came with. Whether a name is secret can depend on the path: key is masked for
// /endpoint/utils/file but not for /api/kv.
TEST(ServerError, LogUriMasksSecretsOnly) {
    struct Case {
        std::string path;
        std::optional<std::string> query;
        std::string expected;
    };
    const Case cases[] = {
        {"/api/images", std::nullopt, "/api/images"},
        {"/api/images", "", "/api/images"},
        {"/api/images", "page=0", "/api/images?page=0"},
        {"/a", "authorization=tok&page=1&password=pw", "/a?authorization=******&page=1&password=******"},
        {"/a", "x=1&authorization", "/a?x=1&authorization"},
        // The query reader decodes keys, so escaped spellings still carry the token.
        {"/a", "Authorization=tok", "/a?Authorization=******"},
        {"/a", "authoriz%61tion=tok&x=1", "/a?authoriz%61tion=******&x=1"},
        {"/a", "pass%77ord=pw", "/a?pass%77ord=******"},
        // Share passwords of the public album routes and share links, bearer tokens by name.
        {"/endpoint/album/k/images", "password=pw&page=0", "/endpoint/album/******/images?password=******&page=0"},
        {"/share.html", "album=k&code=pw", "/share.html?album=******&code=******"},
        // The shared album's key works as a credential on the network, wherever it travels.
        {"/endpoint/album/k", std::nullopt, "/endpoint/album/******"},
        {"/endpoint/album/", std::nullopt, "/endpoint/album/"},
        {"/endpoint/utils/file", "key=k&path=/a.jpg", "/endpoint/utils/file?key=******&path=/a.jpg"},
        {"/", "album=k", "/?album=******"},
        {"/api/kv", "key=theme", "/api/kv?key=theme"},
        {"/a", "token=t&access_token=t2", "/a?token=******&access_token=******"},
        // A broken escape is compared as written; names that only contain a secret stay.
        {"/a", "auth%zz=1&passwords=2&zipcode=3", "/a?auth%zz=1&passwords=2&zipcode=3"},
        {"/a", "password=", "/a?password=******"},
        // Form-array spellings of a secret key carry the same secret.
        {"/a", "password[]=pw&password%5B0%5D=pw2&code[x]=c", "/a?password[]=******&password%5B0%5D=******&code[x]=******"},
        {"/share.html", "album[]=k&key[0]=k", "/share.html?album[]=******&key[0]=******"},
        // Every segment that stands where a key stands once "." and ".." resolve, escaped or not.
        {"/endpoint/album/a/../k2/images", std::nullopt, "/endpoint/album/******/../******/images"},
        {"/endpoint/album/a/./b/../../k3", std::nullopt, "/endpoint/album/******/./b/../../******"},
        {"/endpoint/x/../album/k", std::nullopt, "/endpoint/x/../album/******"},
        {"/endpoint/%61lbum/k/count", std::nullopt, "/endpoint/%61lbum/******/count"},
        {"/endpoint/album/a/%2e%2e/k4", std::nullopt, "/endpoint/album/******/%2e%2e/******"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(log_uri(c.path, c.query), c.expected);
    }
}

// The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
// dropped: 1500us becomes 1.5ms. Zero falls to ns.
TEST(ServerError, LatencyUsesTheLargestWholeUnit) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::string text;
    };
    const Case cases[] = {
        {800ns, "800ns"}, {0ns, "0ns"},         {1500us, "1.5ms"},  {2250ms, "2.25s"},
        {1us, "1µs"},     {1001ns, "1.001µs"}, {3s, "3s"},         {1000001ns, "1.000001ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_latency(c.elapsed), c.text);
    }
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace tesvani::server::error
