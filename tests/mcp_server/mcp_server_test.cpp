/*
 * Drives the MCP server over real loopback sockets. A client opens an SSE stream, learns from its
 * first event where to post, sends JSON-RPC messages there and reads the answers back from the
 * stream, while the HTTP reply to a post carries just a status. The fixture gives each test its
 * own database, work directory and server on a free port, with a stubbed semantic search that
 * records how it was called. Tests that need other transport options, or no tools, start their own
 * server instead.
 */
#include "mcp_server/run.h"
#include "mcp_server/tools.h"
#include "mcp_server/transport.h"

#include "database/database.h"
#include "database/items/images_search.h"
#include "nn/model_fixtures.h"
#include "nn/siglip/tokenizer_fixtures.h"
#include "server/client.h"
#include "server/read/query.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tesvani::mcp_server {
namespace {

using nlohmann::json;

// Returns the same vector for any text. That is enough because the stubbed search in the fixture
// ignores the vector it is given.
class FixedTextModel : public database::items::images::TextModel {
public:
    utils::Result<std::vector<float>> text_embedding(const std::string&) override { return std::vector<float>{1, 0}; }
};

// Kept as parsed JSON so that comparing an event with it does not depend on key order or spacing.
// It has no id, so it is a notification and expects no answer.
const json PING = json::parse(R"({"jsonrpc":"2.0","method":"ping"})");

// An SSE session of the transport, read with deadlines.
class McpClient {
public:
    // The stream has to be open before anything is posted: its first event must be "endpoint", and
    // the data of that event is the path, session id included, that later posts go to.
    explicit McpClient(std::uint16_t port) : port_(port), stream_(port) {
        stream_.send(fmt::format("GET /sse HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n\r\n", port));
        head = stream_.read_reply(true);
        auto endpoint = next_event();
        EXPECT_EQ(endpoint.first, "endpoint");
        endpoint_ = endpoint.second;
    }

    //! The next event as (name, data); ("", "") when none comes before the deadline.
    std::pair<std::string, std::string> next_event() {
        // A reference to the connection's own buffer, so bytes read beyond the current event stay
        // there for the next call.
        auto& buffer = stream_.buffer();
        std::size_t end;
        // A blank line ends an event. One read may bring half an event or several, so the buffer
        // is searched before more is read.
        while ((end = buffer.find("\n\n")) == std::string::npos) {
            if (!stream_.fill()) return {};
        }
        std::string block = buffer.substr(0, end);
        // Removes the event together with its two newlines; whatever follows is the start of the
        // next event.
        buffer.erase(0, end + 2);
        std::string name, data;
        std::size_t start = 0;
        // Walks the lines of the block, the last of which has no newline of its own. In "event:
        // message\ndata: {}" the first newline is at 14, so the second line starts at 15 and runs
        // to the end. A repeated data line would replace the earlier one, not extend it.
        while (start <= block.size()) {
            auto line_end = block.find('\n', start);
            auto line = block.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            if (line.starts_with("event: ")) name = line.substr(7);
            if (line.starts_with("data: ")) data = line.substr(6);
            if (line_end == std::string::npos) break;
            start = line_end + 1;
        }
        return {name, data};
    }

    //! The next event but the server's keep-alive pings, which an answer slower than the
    //! fixture's 200 ms ping interval (a busy machine) finds ahead of it.
    std::pair<std::string, std::string> next_answer() {
        while (true) {
            auto event = next_event();
            // Parsing without exceptions lets text that is not JSON through to the comparison
            // instead of throwing. When the deadline passes, the empty event name differs from
            // "message", so the loop ends there too.
            if (event.first != "message" || json::parse(event.second, nullptr, false) != PING) return event;
        }
    }

    //! Posts a message; its answer (if any) comes on the stream.
    int post(const json& message) { return post_raw(message.dump()); }
    // Takes the body as text so that tests can send what json could not produce, such as broken
    // JSON. The post goes over a request of its own, apart from the open stream.
    int post_raw(const std::string& body) {
        return server::test::request(port_, "POST", endpoint_, {{"Content-Type", "application/json"}}, body).status;
    }

    //! Sends a request and waits for its response on the stream.
    json call(const std::string& method, json params = json::object()) {
        // Ids count up from 1 within a client, so an answer can be matched to its request.
        const int id = ++next_id_;
        EXPECT_EQ(post(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}), 202);
        // Pings and answers to other ids are read and dropped. If the deadline passes first, a
        // null value comes back; indexing it with ["result"] gives null again, so the caller's
        // comparison fails instead of crashing.
        while (true) {
            auto event = next_event();
            if (event.first.empty()) return json();
            auto message = json::parse(event.second);
            if (message.contains("id") && message["id"] == id) return message;
        }
    }

    // A null pointer leaves the "arguments" key out altogether, which the tools treat differently
    // from an empty object. If the server answers with a JSON-RPC error, there is no "result" and
    // the returned value is null.
    json tool(const std::string& name, const json* arguments) {
        json params{{"name", name}};
        if (arguments) params["arguments"] = *arguments;
        return call("tools/call", params)["result"];
    }

    server::test::HttpReply head;
    const std::string& endpoint() const { return endpoint_; }

private:
    std::uint16_t port_;
    server::test::Connection stream_;
    std::string endpoint_;
    int next_id_ = 0;
};

class McpServer : public testing::Test {
protected:
    void SetUp() override {
        // Text model files that load make the semantic path run; the backend stands in for them.
        nn::test::load_runtime();
        // The directory must exist before the model file is copied and the tokenizer is written
        // into it.
        std::filesystem::create_directories(work_ / "weights");
        std::filesystem::copy_file(nn::test::model_path("siglip_text.onnx"), work_ / "weights" / "text_embedding.onnx");
        tesvani::test::write_file(work_ / "weights" / "tokenizer.json", nn::test::UNIGRAM_TOKENIZER);
        // The lambda holds its own copy of the URL, but the context keeps a bare pointer to
        // backend_, so the server must not outlive the fixture's backend.
        tools::ToolContext context{[url = db_.url(false)] {
                                       return database::Connection::open(database::read_only_options(url));
                                   },
                                   &backend_};
        TransportOptions options;
        options.port = 0;
        // Short enough for the ping test to finish quickly, yet it means that pings may appear
        // between a request and its answer in the other tests.
        options.ping_interval = std::chrono::milliseconds(200);
        auto started = serve(options, context);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // transport_ without a null check.
        ASSERT_TRUE(started) << started.error().describe();
        transport_ = std::move(*started);
    }

    // The fatal assertion leaves only this helper: the test is marked as failed but goes on with
    // its next statement.
    void sql(const std::string& text, const database::Params& params = {}) {
        auto done = db_.connection().execute(text, params);
        ASSERT_TRUE(done) << done.error().describe();
    }
    // The name is what follows the last slash: "/lib/dog.jpg" has it at 4, so the name starts at
    // 5. Without a slash rfind gives npos, which wraps to 0 when 1 is added, and the whole path
    // becomes the name.
    void image(const std::string& path, const std::string& hash, const std::string& description = "") {
        sql("INSERT INTO images (name, path, folder, size, mime, file_hash, description, created_at) VALUES (?, ?, "
            "'/lib', 1, 'image/jpeg', ?, ?, '2024-01-01T00:00:00Z')",
            {path.substr(path.rfind('/') + 1), path, hash, description});
    }
    // Returns the id of the new row by taking the highest one, since tests create albums of the
    // same name and a lookup by name would be ambiguous. A failed query gives -1.
    std::int64_t album(const std::string& name) {
        sql("INSERT INTO virtual_directories (name, parent_id, created_at) VALUES (?, 0, '2024-01-01T00:00:00Z')", {name});
        auto id = db_.connection().query_value("SELECT MAX(id) FROM virtual_directories");
        return id && *id ? (*id)->integer().value_or(-1) : -1;
    }
    // Ties an image to an album by file hash; name and path are the same fillers in each row, so
    // they cannot tell the images apart.
    void member(std::int64_t album, const std::string& hash) {
        sql("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) VALUES (?, 'n', 'p', ?, "
            "'2024-01-01T00:00:00Z')",
            {album, hash});
    }
    // The list is JSON inside JSON: the first content item holds a string, which is itself an
    // array of strings and has to be parsed again. For an error result the text is a plain
    // message, so the check above the parse says why it failed.
    std::vector<std::string> links(const json& result) {
        EXPECT_FALSE(result.contains("isError")) << result.dump();
        return json::parse(result["content"][0]["text"].get<std::string>()).get<std::vector<std::string>>();
    }

    tesvani::test::TempDatabase db_;
    tesvani::test::TempDir work_;
    // Needs work_ to be built already, so it must stay declared after it.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::ScopedEnv address_{"TESVANI_SERVER_ADDRESS", "127.0.0.1:10240"};
    // With no base URL set, links are built from the server address above, which is the prefix the
    // tests compare against.
    tesvani::test::ScopedEnv base_{"TESVANI_BASE_URL", std::nullopt};
    // What the stubbed search was asked for, one entry per call in each vector. Tests read them
    // after the tool's answer has arrived.
    std::vector<std::size_t> semantic_limits_;
    std::vector<std::optional<float>> semantic_thresholds_;
    // The first function supplies the text model, the second the ranked hashes. The second returns
    // h2 before h1 for any input, so a test can tell that the order of the ranking is kept and not
    // replaced by the order of the rows.
    database::items::images::SemanticBackend backend_{
        [](const std::string&, const std::string&) -> std::unique_ptr<database::items::images::TextModel> {
            return std::make_unique<FixedTextModel>();
        },
        [this](const std::vector<float>&, std::optional<float> threshold, const database::Connection&,
               std::size_t limit) {
            semantic_limits_.push_back(limit);
            semantic_thresholds_.push_back(threshold);
            return std::vector<std::string>{"h2", "h1"};
        }};
    // Declared last so that it is destroyed first: the server goes away before the backend, the
    // database and the environment settings it works with.
    std::unique_ptr<Transport> transport_;
};

TEST_F(McpServer, InitialisesAndListsBothTools) {
    McpClient client(transport_->port());
    EXPECT_EQ(client.head.status, 200);
    EXPECT_EQ(client.head.header("content-type"), "text/event-stream");
    ASSERT_TRUE(client.head.header("x-session-id"));
    // The session id is given twice, in a header and in the endpoint event, and both must agree.
    EXPECT_EQ(client.endpoint(), "/message?sessionId=" + *client.head.header("x-session-id"));

    auto init = client.call("initialize", {{"protocolVersion", "2024-11-05"},
                                           {"capabilities", json::object()},
                                           {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    EXPECT_EQ(init["result"], json::parse(R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},
                                              "serverInfo":{"name":"echo","version":"1.0"}})"));
    // A notification is accepted with 202 like a request, but nothing follows on the stream.
    EXPECT_EQ(client.post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}), 202);
    auto list = client.call("tools/list")["result"]["tools"];
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0], tools::QueryTool::tool());
    EXPECT_EQ(list[1], tools::AlbumTool::tool());
    EXPECT_EQ(list[1], json::parse(R"({"name":"album","description":"Show all albums within the Tesvani photo library.",
        "inputSchema":{"type":"object","properties":{},"required":[]},
        "annotations":{"title":"Albums Show Tool","readOnlyHint":true,"destructiveHint":false,
                       "idempotentHint":false,"openWorldHint":true}})"));
    EXPECT_EQ(list[0]["inputSchema"]["required"], json::array({"search"}));
    EXPECT_EQ(list[0]["inputSchema"]["properties"]["limit"]["type"], "number");
    EXPECT_EQ(list[0]["inputSchema"]["properties"]["disable_thumbnails"],
              json::parse(R"({"type":"boolean","description":"Disable thumbnails. default: false"})"));

    // The two codes separate an unknown method, -32601, from a known method with an unusable
    // parameter, -32602, here the name of a tool that does not exist.
    EXPECT_EQ(client.call("no/such")["error"]["code"], -32601);
    EXPECT_EQ(client.call("tools/call", {{"name", "nope"}})["error"]["code"], -32602);
    EXPECT_EQ(client.call("ping")["result"], json::object());
}

TEST_F(McpServer, IdleStreamsArePinged) {
    McpClient client(transport_->port());
    // Nothing has been posted, so the next event after "endpoint" can only come from the ping
    // timer.
    auto event = client.next_event();
    EXPECT_EQ(event.first, "message");
    EXPECT_EQ(json::parse(event.second), json::parse(R"({"jsonrpc":"2.0","method":"ping"})"));
}

TEST_F(McpServer, QueryByMeaningWithoutTheTextModelMatchesWordsAndSaysSo) {
    // The server is already running at this point, so the test also shows that the presence of the
    // model is looked at when a query comes, not just at the start.
    std::filesystem::remove(work_ / "weights" / "text_embedding.onnx");
    image("/lib/newest.jpg", "h1");
    image("/lib/dog.jpg", "h2", "a dog on the beach");
    image("/lib/cat.jpg", "h3");
    McpClient client(transport_->port());
    const std::string prefix = "http://127.0.0.1:10240/api/utils/file/thumbnail?size=144&path=";
    const json arguments{{"search", "dog"}, {"target", 1}, {"limit", 10}};
    const json result = client.tool("query", &arguments);
    EXPECT_EQ(links(result), std::vector<std::string>{prefix + "/lib/dog.jpg"});
    // The first item stays a plain list of links that can be parsed; the notice is a separate
    // second item.
    ASSERT_EQ(result["content"].size(), 2u) << result.dump();
    const std::string notice = result["content"][1]["text"];
    EXPECT_TRUE(notice.starts_with("Search by meaning is unavailable")) << notice;
    EXPECT_NE(notice.find("text_embedding.onnx"), std::string::npos) << notice;
    // Words that match nothing list nothing: never the newest photos as if they matched.
    const json unrelated{{"search", "sunrise over mountains"}, {"target", 1}, {"limit", 10}};
    EXPECT_TRUE(links(client.tool("query", &unrelated)).empty());
    // The fallback never reached the stubbed search, which would have recorded a limit.
    EXPECT_TRUE(semantic_limits_.empty());
}

TEST_F(McpServer, AlbumToolListsNonBlankNames) {
    McpClient client(transport_->port());
    const json empty = json::object();
    // Before there are albums the answer is an empty list, not an error.
    EXPECT_EQ(client.tool("album", &empty)["content"][0]["text"], "[]");
    album("Trip");
    album("  ");
    album(" padded ");
    album("Trip");
    // The name made of blanks is left out, but " padded " keeps its spaces and the two albums
    // called Trip are both listed.
    EXPECT_EQ(links(client.tool("album", &empty)), (std::vector<std::string>{"Trip", " padded ", "Trip"}));
    // Unknown arguments are ignored, whereas leaving the arguments out is an error even though the
    // schema requires none of them.
    const json any{{"x", 1}};
    EXPECT_EQ(links(client.tool("album", &any)).size(), 3U);
    auto missing = client.tool("album", nullptr);
    EXPECT_EQ(missing["isError"], true);
    EXPECT_TRUE(missing["content"][0]["text"].get<std::string>().starts_with("Invalid parameters: ")) << missing;
}

TEST_F(McpServer, QueryToolSearchesAndLinks) {
    // Just number 3 gets the word "sunset", so a metadata search has exactly one match. With the
    // odd name added below, the library holds 31 images.
    for (int i = 0; i < 30; ++i) image(fmt::format("/lib/{:02}.jpg", i), fmt::format("h{}", i), i == 3 ? "sunset" : "");
    image("/lib/a&b #1+2 50%.jpg", "odd", "odd one");
    // Two albums share a name and also the image h2. A query for "Trip" covers both, and h2 must
    // appear once: the result is h5, h2, h1, the last inserted first.
    auto trip = album("Trip");
    member(trip, "h1");
    member(trip, "h2");
    auto trip2 = album("Trip");
    member(trip2, "h2");
    member(trip2, "h5");
    McpClient client(transport_->port());
    const std::string prefix = "http://127.0.0.1:10240/api/utils/file/thumbnail?size=144&path=";

    // The first row shows the encoding: & becomes %26, a space %20, # %23, + %2B and % %25, while
    // slashes stay. In the semantic row the links follow the stub's order, h2 then h1, and h5 is
    // missing because the stub did not return it.
    struct Case {
        std::string name;
        json arguments;
        std::vector<std::string> expected;
    } cases[] = {
        {"no limit gives one", {{"search", ""}}, {prefix + "/lib/a%26b%20%231%2B2%2050%25.jpg"}},
        {"metadata search", {{"search", " sunset "}, {"limit", 10}}, {prefix + "/lib/03.jpg"}},
        {"blank album is ignored", {{"search", "sunset"}, {"album", "  "}}, {prefix + "/lib/03.jpg"}},
        {"album listing ignores the search",
         {{"search", "sunset"}, {"album", "Trip"}, {"limit", 10}},
         {prefix + "/lib/05.jpg", prefix + "/lib/02.jpg", prefix + "/lib/01.jpg"}},
        {"target 2 is metadata", {{"search", "sunset"}, {"target", 2}}, {prefix + "/lib/03.jpg"}},
        {"raw links",
         {{"search", "sunset"}, {"disable_thumbnails", true}},
         {"http://127.0.0.1:10240/api/utils/file/thumbnail?size=144&raw=true&path=/lib/03.jpg"}},
        {"semantic", {{"search", "x"}, {"target", 1}, {"album", "Trip"}}, {prefix + "/lib/02.jpg", prefix + "/lib/01.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(links(client.tool("query", &c.arguments)), c.expected);
    }
    // A limit of 0 gives 20 links, unlike a missing limit, which gave one in the table above.
    const json zero{{"search", ""}, {"limit", 0}};
    EXPECT_EQ(links(client.tool("query", &zero)).size(), 20U);
    // A limit far above the library size gives all 31 images.
    const json many{{"search", ""}, {"limit", 7000}};
    EXPECT_EQ(links(client.tool("query", &many)).size(), 31U);
    const json semantic_many{{"search", "x"}, {"limit", 7000}, {"target", 1}};
    // The links are not compared; the call is made so that the stub records its limit.
    links(client.tool("query", &semantic_many));
    // The semantic search got the explicit threshold and at most 100 candidates.
    ASSERT_EQ(semantic_limits_.size(), 2U);
    // Entry 0 comes from the semantic row of the table, entry 1 from the call with limit 7000,
    // which was cut to 100.
    EXPECT_EQ(semantic_limits_[1], 100U);
    EXPECT_EQ(semantic_thresholds_[0], 0.05F);

    // One fault in each: search missing, search not a string, a fractional limit, a negative
    // limit, and a string in place of a boolean.
    for (const json& bad : {json::object(), json{{"search", 1}}, json{{"search", "x"}, {"limit", 1.5}},
                            json{{"search", "x"}, {"limit", -1}}, json{{"search", "x"}, {"disable_thumbnails", "yes"}}}) {
        SCOPED_TRACE(bad.dump());
        auto result = client.tool("query", &bad);
        EXPECT_EQ(result["isError"], true);
        EXPECT_TRUE(result["content"][0]["text"].get<std::string>().starts_with("Invalid parameters: "));
    }
    EXPECT_EQ(client.tool("query", nullptr)["isError"], true);
}

// A link is followed by a browser or an assistant's renderer, which drop newlines and stop at
// "#": every byte outside the unreserved set goes percent-encoded, and the server's own query
// reading gives the stored path back byte for byte (a name need not be UTF-8).
TEST_F(McpServer, LinksOfAwkwardFileNamesLeadToTheFile) {
    // Between them the names hold a newline, the characters with a meaning in URLs, two-byte UTF-8
    // followed by control bytes, and bytes that are not valid UTF-8.
    const std::vector<std::string> paths = {"/lib/two\nlines.jpg", "/lib/a b#c?d%e&f+g=h.jpg",
                                            "/lib/caf\xc3\xa9\t\x01.jpg", "/lib/latin\xe9\xff.jpg"};
    for (std::size_t i = 0; i < paths.size(); ++i) image(paths[i], fmt::format("h{}", i));
    McpClient client(transport_->port());
    const json arguments{{"search", ""}, {"limit", 10}};
    auto found = links(client.tool("query", &arguments));
    ASSERT_EQ(found.size(), paths.size());
    std::vector<std::string> decoded;
    for (const auto& link : found) {
        SCOPED_TRACE(link);
        // The loop variable is unsigned because isalnum is undefined for negative values, which
        // bytes above 0x7F would be as signed char. The characters : / ? & = belong to the URL
        // itself and % starts an escape; a raw #, + or space would fail here.
        for (unsigned char c : link) {
            EXPECT_TRUE(std::isalnum(c) || std::string_view("-._~/:?&=%").find(static_cast<char>(c)) != std::string_view::npos)
                << "byte " << static_cast<int>(c);
        }
        auto query = server::read::Query::parse(std::string_view(link).substr(link.find('?') + 1));
        ASSERT_TRUE(query);
        auto path = query->text("path");
        // Both layers are checked, the result of the lookup and the value inside it, before the
        // double dereference below.
        ASSERT_TRUE(path && *path);
        decoded.push_back(**path);
    }
    // Both sides are sorted because this test is about the names coming back intact, not about the
    // order of the links.
    std::sort(decoded.begin(), decoded.end());
    auto expected = paths;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(decoded, expected);
}

// A server reached through another port, scheme or path prefix is only reached through all
// three: links that drop them point nowhere.
TEST_F(McpServer, LinkBaseKeepsSchemePortAndPrefix) {
    struct Case {
        std::optional<std::string> base;
        std::optional<std::string> address;
        std::string expected;
    } cases[] = {
        {"https://192.168.1.20:8443/lib", "127.0.0.1:10240", "https://192.168.1.20:8443/lib"},
        {"https://192.168.1.20:8443/lib/", "127.0.0.1:10240", "https://192.168.1.20:8443/lib"},
        {"http://192.168.1.20:10240?x=1#y", "127.0.0.1:10240", "http://192.168.1.20:10240"},
        {"192.168.1.20:8443", "127.0.0.1:10240", "http://127.0.0.1:10240"},
        {std::nullopt, "127.0.0.1:10240", "http://127.0.0.1:10240"},
        {std::nullopt, std::nullopt, "http://"},
        {"http://photos.local/", std::nullopt, "http://photos.local"},
    };
    for (const auto& c : cases) {
        // These override the fixture's settings for one pass of the loop.
        tesvani::test::ScopedEnv base("TESVANI_BASE_URL", c.base);
        tesvani::test::ScopedEnv address("TESVANI_SERVER_ADDRESS", c.address);
        EXPECT_EQ(tools::link_base(), c.expected) << c.base.value_or("-");
    }
}

TEST_F(McpServer, ForeignHostsAndOriginsAreRefused) {
    const auto port = transport_->port();
    const std::string own = fmt::format("127.0.0.1:{}", port);
    // The session "none" does not exist, so 404 means that the request got past the host and
    // origin checks and failed at the session lookup; 403 means that it was stopped before.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {{{"Host", "evil.example:" + std::to_string(port)}}, 403},
        {{{"Host", own}, {"Origin", "http://evil.example"}}, 403},
        {{{"Host", own}, {"Origin", "http://" + own}}, 404},
        {{{"Host", fmt::format("localhost:{}", port)}}, 404},
        // Pages of other origins: a form, an image or link, an old browser's Referer.
        {{{"Host", own}, {"Origin", "null"}, {"Content-Type", "text/plain"}}, 403},
        {{{"Host", own}, {"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403},
        {{{"Host", own}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Host", own}, {"Referer", "http://localhost:1/"}}, 403},
        {{{"Host", own}, {"Sec-Fetch-Site", "same-origin"}}, 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::test::request(port, "POST", "/message?sessionId=none", c.headers, "{}").status, c.status);
    }
    EXPECT_EQ(server::test::request(port, "GET", "/sse", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
    EXPECT_EQ(server::test::request(port, "GET", "/other").status, 404);
    // The path is known but takes no GET, hence 405, where an unknown path gives 404.
    EXPECT_EQ(server::test::request(port, "GET", "/message").status, 405);
}

// Another user's process on this machine gets no tools: its connection is closed at once. The
// other user is nobody, taken on by a forked client (see test::status_as_user); the same client
// as the desktop user opens the stream.
TEST_F(McpServer, OnlyTheDesktopUsersProcessesAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    const auto port = transport_->port();
    // Status 0 stands for a connection closed without an HTTP reply. The unknown path gives 0 as
    // well, not 404, so the refusal comes before routing.
    EXPECT_EQ(server::test::status_as_user(port, "/sse", server::test::NOBODY), 0);
    EXPECT_EQ(server::test::status_as_user(port, "/other", server::test::NOBODY), 0);
    // The same helper under the current uid gets normal replies, which shows that the uid made the
    // difference and not the helper.
    EXPECT_EQ(server::test::status_as_user(port, "/sse", ::geteuid()), 200);
    EXPECT_EQ(server::test::status_as_user(port, "/other", ::geteuid()), 404);
}

TEST_F(McpServer, BadMessagesGetJsonRpcErrors) {
    // Calls the message handler directly, without a socket or tools. Text that is not JSON gives
    // -32700; an empty batch is valid JSON but not a valid request and gives -32600.
    EXPECT_EQ(json::parse(handle_message("{not json", {}).at(0))["error"]["code"], -32700);
    EXPECT_EQ(json::parse(handle_message("[]", {}).at(0))["error"]["code"], -32600);
    EXPECT_TRUE(handle_message(R"({"jsonrpc":"2.0","method":"notifications/x"})", {}).empty());
    // The batch holds one request and one notification, so the answer is an array with a single
    // entry, for id 1.
    auto batch = json::parse(handle_message(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"}])", {}).at(0));
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(batch[0]["id"], 1);
}

// Messages any local process can send: each answers a JSON-RPC error on the stream, and the
// listener goes on serving.
TEST_F(McpServer, MalformedFieldsAnswerErrorsAndTheListenerLives) {
    McpClient client(transport_->port());
    // One hundred thousand nested arrays. The case below expects this to be reported as a parse
    // error, -32700, not as a bad id.
    const std::string deep_id = std::string(100'000, '[') + std::string(100'000, ']');
    // The id column follows one rule: a usable id is echoed even when another field is wrong,
    // while an id of a wrong type or of 10,000 characters, or a body without one, is answered with
    // null.
    struct Case {
        std::string body;
        int code;
        json id;
    } cases[] = {
        {R"({"jsonrpc":2,"id":1,"method":"ping"})", -32600, 1},
        {R"({"jsonrpc":null,"id":2,"method":"ping"})", -32600, 2},
        {R"({"jsonrpc":["2.0"],"id":3,"method":"ping"})", -32600, 3},
        {R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", -32600, 5},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":")" + std::string(10'000, 'x') + R"(","method":"ping"})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","id":)" + deep_id + R"(,"method":"ping"})", -32700, nullptr},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":[1]})", -32602, 6},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":["query"]}})", -32602, 7},
        {"null", -32600, nullptr},
        {"[null]", -32600, nullptr},
        {"7", -32600, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        // Each message is accepted with 202 whatever it holds; the error arrives on the stream.
        // The cases share one session, so each answer has to be read before the next post.
        ASSERT_EQ(client.post_raw(c.body), 202);
        auto event = client.next_answer();
        ASSERT_EQ(event.first, "message");
        auto answer = json::parse(event.second);
        // An answer to a batch such as [null] may itself be an array, so its first entry is taken.
        if (answer.is_array()) answer = answer.at(0);
        EXPECT_EQ(answer["error"]["code"], c.code) << event.second;
        EXPECT_EQ(answer["id"], c.id);
    }
    // The same session must still answer after all the malformed messages.
    auto alive = client.call("ping");
    EXPECT_EQ(alive["result"], json::object());
    // Arguments of the wrong type are the tool's own error, not the process's end.
    auto bad = client.call("tools/call", json{{"name", "query"}, {"arguments", {{"search", 1}, {"limit", "x"}}}});
    EXPECT_EQ(bad["result"]["isError"], true);
}

TEST(McpTransport, IdleSocketsDoNotLockNewClientsOut) {
    TransportOptions options;
    options.port = 0;
    // Long enough that the idle sockets are not closed by the timeout during the test, which would
    // hide whether they block others.
    options.request_timeout = std::chrono::minutes(10);
    auto started = serve(options, {});
    ASSERT_TRUE(started) << started.error().describe();
    const auto port = (*started)->port();
    std::vector<std::unique_ptr<server::test::Connection>> idle;
    // These connect and send nothing. The vector keeps them open while the real client connects.
    for (int i = 0; i < 70; ++i) idle.push_back(std::make_unique<server::test::Connection>(port));
    McpClient client(port);
    EXPECT_EQ(client.head.status, 200);
    EXPECT_EQ(client.call("ping")["result"], json::object());
    // Streams take at most half the connections, so requests always find room.
    std::vector<std::unique_ptr<server::test::Connection>> streams;
    // Opens streams until one is refused; the upper bound ends the loop if none is. The accepted
    // ones are stored, since closing them would free their places.
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        auto stream = std::make_unique<server::test::Connection>(port);
        stream->send(fmt::format("GET /sse HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
        if (stream->read_reply(true).status != 200) break;
        streams.push_back(std::move(stream));
    }
    // Strictly less than half, because the client above already holds one of the stream places.
    EXPECT_LT(streams.size(), options.max_connections / 2);
    // The post inside this call needs a connection of its own, which must still be available with
    // the stream places used up.
    EXPECT_EQ(client.call("ping")["result"], json::object());
}

TEST(McpTransport, ASlowRequestIsClosed) {
    TransportOptions options;
    options.port = 0;
    options.request_timeout = std::chrono::milliseconds(100);
    auto started = serve(options, {});
    ASSERT_TRUE(started) << started.error().describe();
    server::test::Connection slow((*started)->port());
    // The blank line that ends the head is never sent, so the request stays incomplete and the
    // timeout has to act.
    slow.send("POST /message HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // The server answers and closes once the time is up; the test waits for that, not a time.
    while (slow.fill()) {
    }
    EXPECT_TRUE(slow.buffer().starts_with("HTTP/1.1 400")) << slow.buffer();
}

// The program then runs without its tools: the reason names who holds the port.
TEST(McpTransport, ATakenPortFailsTheStartNamingItsHolder) {
    // Held by this process for the whole test, which is why the message must name the uid the test
    // runs under.
    server::test::TakenPort taken;
    TransportOptions options;
    options.port = taken.port();
    auto started = serve(options, {});
    // Must be fatal: there is no error to describe below if the start succeeded.
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().describe().find(fmt::format("held by uid {}", ::geteuid())), std::string::npos)
        << started.error().describe();
}

// A browser opening http://localhost:<port> tries [::1] first. The transport holds that twin and
// serves it; where another program holds it first, a page of "localhost" may be that program's,
// and only the IPv4 origin is trusted.
TEST(McpTransport, TheIpv6TwinIsHeldOrLocalhostIsNotTrusted) {
    // Takes a port on [::1] and keeps it until the second half of the test, where it plays the
    // other program.
    server::test::TakenTwin probe;
    if (!probe.held()) GTEST_SKIP() << "no IPv6 loopback here";
    TransportOptions options;
    options.port = 0;
    auto started = serve(options, {});
    ASSERT_TRUE(started) << started.error().describe();
    const auto port = (*started)->port();
    // Trying to take the IPv6 side of the server's port must fail, because the transport holds it
    // already.
    EXPECT_FALSE(server::test::TakenTwin(port).held()) << "another program could listen on [::1]:" << port;
    server::test::Connection six(port, 0, true);
    six.send(fmt::format("GET /other HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: http://localhost:{}\r\n\r\n", port, port));
    // The 404 comes from routing, so the request arrived over IPv6 and its localhost origin was
    // accepted.
    EXPECT_EQ(six.read_reply().status, 404);
    // Ends the first server before the second one is started.
    started->reset();

    // Uses the port number whose IPv6 side the probe holds. The start must still succeed, with
    // IPv4 alone.
    options.port = probe.port();
    auto beside = serve(options, {});
    ASSERT_TRUE(beside) << beside.error().describe();
    for (std::string name : {"localhost", "[::1]"}) {
        SCOPED_TRACE(name);
        auto origin = fmt::format("http://{}:{}", name, probe.port());
        // The same unknown path now gives 403: the origin is turned down before routing, although
        // the request itself comes over IPv4.
        EXPECT_EQ(server::test::request(probe.port(), "GET", "/other", {{"Origin", origin}}).status, 403);
    }
    EXPECT_EQ(server::test::request(probe.port(), "GET", "/other", {{"Origin", fmt::format("http://127.0.0.1:{}", probe.port())}}).status,
              404);
}

TEST(McpTransport, HeadsAboveTheLimitAreRefused) {
    TransportOptions options;
    options.port = 0;
    auto started = serve(options, {});
    ASSERT_TRUE(started) << started.error().describe();
    const auto port = (*started)->port();
    // The limit lies at 16 KiB for the whole head. A filler of 15 KiB leaves room for the other
    // header lines, while 17 and 23 KiB exceed the limit by themselves.
    for (std::size_t size : {15u * 1024, 17u * 1024, 23u * 1024}) {
        SCOPED_TRACE(size);
        // A refused head may be cut off by the close before its 400 is read: only a route's
        // answer shows that the head was taken.
        int status = 0;
        try {
            // If the connection breaks before a reply is read, the exception leaves status at 0.
            // That counts as refused for the large heads, and it fails the 15 KiB case, which
            // needs 404.
            status = server::test::request(port, "GET", "/other", {{"X-Filler", std::string(size, 'a')}}).status;
        } catch (const std::runtime_error&) {
        }
        if (size < 16 * 1024) {
            EXPECT_EQ(status, 404);
        } else {
            EXPECT_NE(status, 404);
        }
    }
}

}  // namespace
}  // namespace tesvani::mcp_server
