/*
 * Checks the forwarding routes /proxy and /reverse_proxy, and the file read at /proxy/file, with
 * small target servers run by the tests themselves. Tests that go over HTTP compare the reply with
 * what the target sent, or the request the target recorded with what the client sent. Tests of
 * time and size limits call forward() directly, so that they can pass bounds of their own. The two
 * forwarding routes differ: /proxy takes more methods and rewrites Referer, while /reverse_proxy
 * refuses POST and removes that header.
 */
#include "server/route/reverse_proxy.h"

#include "server/route/api_fixture.h"
#include "support/feed_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <poll.h>

namespace tesvani::server::route::reverse_proxy {
namespace {

using tesvani::test::FeedServer;

// Percent-encodes every byte except letters, digits, '.', '-' and '_', so that a target URL with
// its own "?" or "&" stays one query value: "/r?x=1" becomes "%2Fr%3Fx%3D1". The bytes are read as
// unsigned because std::isalnum is undefined for negative values.
std::string encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Header names may come in any case, so tests lower the whole head before searching it. Values are
// lowered with it, which is why the expected texts are in lower case.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class Forwarder : public test::ApiServer {
protected:
    Forwarder() : ApiServer("") {}
};

TEST_F(Forwarder, RelaysMethodBodyAndTheTargetsAnswer) {
    // The body comes in two chunks, of 5 and 2 bytes, which join to {"a":1}.
    FeedServer target(
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Target: yes\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");
    // One request carries a case for each header rule: a repeated Accept, a Referer naming the
    // API's own page, and the login token both in Authorization and in the middle of the Cookie
    // header.
    auto reply = test::request(server_->port(), "POST", "/proxy?url=" + encode(target.base() + "/items?x=1"),
                               {{"Content-Type", "application/json"},
                                {"Accept", "application/json"},
                                {"Accept", "text/html"},
                                {"Referer", "http://127.0.0.1:" + std::to_string(server_->port()) + "/page"},
                                {"Authorization", "Bearer local-token"},
                                {"Cookie", "theme=dark; authorization=local-token; lang=en"}},
                               R"({"name":"x"})");
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.body, R"({"a":1})");
    EXPECT_EQ(reply.header("x-target"), "yes");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Chunking belongs to the connection with the target. The body has been decoded by now, so
    // passing the header on would describe framing that is no longer there.
    EXPECT_FALSE(reply.header("transfer-encoding"));

    const auto sent = target.last_request();
    // Cut at the blank line that ends the head, so that the searches below cannot match text in
    // the body.
    const auto head = lower(sent.substr(0, sent.find("\r\n\r\n")));
    EXPECT_EQ(target.last_target(), "/items?x=1");
    EXPECT_TRUE(sent.starts_with("POST ")) << sent;
    EXPECT_TRUE(sent.ends_with(R"({"name":"x"})")) << sent;
    // The target listens on a port of its own: a Host without it names another server.
    const auto authority = target.base().substr(std::string("http://").size());
    EXPECT_TRUE(authority.starts_with("127.0.0.1:")) << authority;
    EXPECT_NE(head.find("host: " + authority + "\r\n"), std::string::npos) << head;
    // The Referer now names the root of the target, with nothing left of the local page or port.
    EXPECT_NE(head.find("referer: http://" + authority + "/\r\n"), std::string::npos) << head;
    // Of the two Accept headers the first one is kept.
    EXPECT_NE(head.find("accept: application/json"), std::string::npos);
    EXPECT_EQ(head.find("text/html"), std::string::npos);
    // A single search covers both places the token was sent in.
    EXPECT_EQ(head.find("local-token"), std::string::npos) << head;
    // Just the authorization cookie is taken out; its neighbours are joined again with the usual
    // separator.
    EXPECT_NE(head.find("cookie: theme=dark; lang=en"), std::string::npos) << head;
}

// Here Referer is removed altogether instead of rewritten, while a header with no special meaning
// passes through.
TEST_F(Forwarder, GetForwarderDropsHostAndReferer) {
    FeedServer target(FeedServer::ok("hello", "text/plain"));
    auto reply = test::request(server_->port(), "GET", "/reverse_proxy?url=" + encode(target.base() + "/r"),
                               {{"Referer", "http://127.0.0.1:" + std::to_string(server_->port()) + "/page"}, {"X-Custom", "1"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
    const auto head = lower(target.last_request());
    EXPECT_EQ(head.find("referer"), std::string::npos);
    EXPECT_NE(head.find("x-custom: 1"), std::string::npos);
    // The same path with POST is refused by method.
    EXPECT_EQ(test::request(server_->port(), "POST", "/reverse_proxy?url=" + encode(target.base())).status, 405);
}

// Whatever a forwarded page holds, it must not run as a document of the API's origin, where its
// script could call every route: the answer is sandboxed and its type is not guessed at.
TEST_F(Forwarder, AForwardedPageIsNeverADocumentOfTheApiOrigin) {
    FeedServer target(FeedServer::ok("<script>fetch('/api/utils/reset_database')</script>", "text/html"));
    for (std::string path : {"/proxy", "/reverse_proxy"}) {
        SCOPED_TRACE(path);
        auto reply = test::request(server_->port(), "GET", path + "?url=" + encode(target.base() + "/page.html"));
        EXPECT_EQ(reply.status, 200);
        // A bare "sandbox" with no allowances gives the page an opaque origin and keeps its
        // scripts from running; "nosniff" holds the browser to the declared type.
        EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
}

// Cookies of 127.0.0.1 hold for every port: a target's cookie relayed here would land on the
// API's origin, where it could replace the login cookie or wipe the page's storage.
TEST_F(Forwarder, TheTargetsCookiesStayWithTheTarget) {
    // X-Target is the control: it has to arrive, so the missing cookie headers were removed by
    // name and not lost with the rest. The upper-case SET-COOKIE checks that names are compared
    // without regard to case.
    FeedServer target(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Target: yes\r\n"
        "Set-Cookie: authorization=planted; Path=/; HttpOnly\r\nSET-COOKIE: theme=light\r\n"
        "Set-Cookie2: legacy=1\r\nClear-Site-Data: \"cookies\", \"storage\"\r\n"
        "Content-Length: 2\r\n\r\nok");
    for (std::string method : {"GET", "POST", "HEAD"}) {
        for (std::string path : {"/proxy", "/reverse_proxy"}) {
            // /reverse_proxy takes no POST, so it is tried with GET alone.
            if (path == "/reverse_proxy" && method != "GET") continue;
            SCOPED_TRACE(method + " " + path);
            auto reply = test::request(server_->port(), method, path + "?url=" + encode(target.base() + "/c"));
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("x-target"), "yes");
            for (const char* name : {"set-cookie", "set-cookie2", "clear-site-data"}) {
                EXPECT_EQ(reply.count(name), 0u) << name;
            }
        }
    }
}

TEST_F(Forwarder, DoesNotFollowRedirects) {
    // The status and Location must come back as the target sent them; a forwarder that followed
    // the redirect could not return this 302.
    FeedServer target("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
    auto reply = test::request(server_->port(), "GET", "/proxy?url=" + encode(target.base()));
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("location"), "file:///etc/passwd");
}

// The status tells two refusals apart. A URL that parses but has a scheme other than http gets
// 400, while one that does not parse as an absolute URL, such as a relative path or a host with a
// space, gets 500.
TEST_F(Forwarder, RefusesWhatIsNotAnHttpUrl) {
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {"file:///etc/passwd", 400},
        {"ftp://127.0.0.1/x", 400},
        {"/relative/path", 500},
        {"http://exa mple.com/", 500},
        {"gopher://127.0.0.1:70/", 400},
    };
    for (const auto& c : cases) {
        for (std::string route : {"/proxy", "/reverse_proxy"}) {
            SCOPED_TRACE(route + " " + c.url);
            EXPECT_EQ(test::request(server_->port(), "GET", route + "?url=" + encode(c.url)).status, c.status);
        }
    }
    // The method is refused even though the URL itself would be acceptable.
    EXPECT_EQ(test::request(server_->port(), "OPTIONS", "/proxy?url=http://127.0.0.1/").status, 405);
}

// Clients see these texts word for word, so the whole body is compared. An unknown parameter such
// as x=1 counts as a missing url, and a repeated url is reported before its value is looked at,
// since "a" is not a URL either.
TEST_F(Forwarder, QueryRefusalsArePlainText) {
    struct Case {
        std::string method, target, body;
    } cases[] = {
        {"GET", "/proxy", "Failed to deserialize query string: missing field `url`"},
        {"POST", "/proxy?x=1", "Failed to deserialize query string: missing field `url`"},
        {"GET", "/proxy?url=a&url=b", "Failed to deserialize query string: duplicate field `url`"},
        {"GET", "/reverse_proxy", "Failed to deserialize query string: missing field `url`"},
        {"GET", "/proxy/file", "Failed to deserialize query string: missing field `path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = test::request(server_->port(), c.method, c.target);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(Forwarder, SilentTargetRunsOutOfTime) {
    FeedServer target("", true);
    Request request;
    request.method = Method::Get;
    // Called directly with limits of one second, so the test need not wait for those the route
    // uses.
    auto reply = forward(request, target.base(), HostHeaders::Drop,
                         Limits{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
    ASSERT_FALSE(reply);
    // The report is searched for a part of its text, as a timeout surfaces there as a failed send.
    EXPECT_NE(error::report(reply.error().inner()).find("error sending request"), std::string::npos);
}

// Forwards to a target that never answers hold their handler threads; a bound on them keeps the
// rest of the pool for the API.
TEST_F(Forwarder, HeldForwardsLeaveTheApiAnswering) {
    FeedServer target("", true);
    std::vector<std::unique_ptr<test::Connection>> held;
    // The requests are sent without reading the replies, so they are all pending together. The
    // number must exceed MAX_CONCURRENT: the difference below is unsigned and would wrap around.
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<test::Connection>(server_->port()));
        held.back()->send(fmt::format("GET /reverse_proxy?url={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                      encode(target.base() + "/sse"), server_->port()));
    }
    // The forwards over the bound are refused at once, with the reason.
    const std::size_t over = held.size() - MAX_CONCURRENT;
    std::vector<bool> answered(held.size(), false);
    std::size_t refused = 0;
    // Which requests get refused is not known beforehand, so each round polls the connections not
    // answered yet and reads those that are ready.
    while (refused < over) {
        std::vector<pollfd> waiting;
        // Maps a slot in waiting back to its connection. If 0 and 2 have been answered, slot 1 of
        // waiting is connection 3.
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (answered[i]) continue;
            waiting.push_back({held[i]->fd(), POLLIN, 0});
            index.push_back(i);
        }
        // poll returns 0 on timeout and -1 on error, so a refusal that never comes fails the test
        // after a minute instead of hanging it.
        ASSERT_GT(::poll(waiting.data(), waiting.size(), 60'000), 0);
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            auto reply = held[index[k]]->read_reply();
            EXPECT_EQ(reply.status, 503);
            EXPECT_NE(reply.body.find("Too many forwarded requests"), std::string::npos) << reply.body;
            answered[index[k]] = true;
            ++refused;
        }
    }
    // One round may read several replies and go past the bound, so this still catches refusals
    // beyond the expected number.
    EXPECT_EQ(refused, over);
    // The connections in held are still open at this point, so these requests compete with the
    // pending forwards for handler threads.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(test::request(server_->port(), "GET", "/api/images/count").status, 200);
}

TEST_F(Forwarder, AnswersAreBoundedInTimeAndSize) {
    const std::string big(4096, 'x');
    FeedServer large(FeedServer::ok(big, "text/plain"));
    Request request;
    request.method = Method::Get;
    Limits small;
    // The other limits keep their defaults. The answer of 4096 bytes is over this bound, and the
    // error names the bound, not the actual size.
    small.max_answer = 1024;
    auto too_large = forward(request, large.base(), HostHeaders::Drop, small);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(error::report(too_large.error().inner()).find("larger than 1024 bytes") != std::string::npos, true)
        << error::report(too_large.error().inner());
    // A target that keeps the exchange open ends with the whole-exchange limit, whatever else.
    FeedServer silent("", true);
    Limits brief;
    // Lowers the whole-exchange limit alone, so the other time limit stays at its default and
    // cannot be what this case relies on.
    brief.total = std::chrono::milliseconds(300);
    auto timed_out = forward(request, silent.base(), HostHeaders::Drop, brief);
    ASSERT_FALSE(timed_out);
    EXPECT_NE(error::report(timed_out.error().inner()).find("error sending request"), std::string::npos);
}

// The existing text file gives 403 and the missing one 404 although both end in .txt, so a missing
// file is reported as such whatever its extension. The folder named like a picture shows that the
// extension alone is not enough.
TEST_F(Forwarder, FileReadChecks) {
    tesvani::test::TempDir dir;
    tesvani::test::write_file(dir / "photo.jpg", "jpeg bytes");
    tesvani::test::write_file(dir / "notes.txt", "text");
    std::filesystem::create_directory(dir / "folder.jpg");
    struct Case {
        std::string path;
        int status;
    } cases[] = {{(dir / "photo.jpg").string(), 200},
                 {(dir / "notes.txt").string(), 403},
                 {(dir / "folder.jpg").string(), 403},
                 {(dir / "missing.txt").string(), 404},
                 {"/etc/passwd", 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = test::request(server_->port(), "GET", "/proxy/file?path=" + encode(c.path));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The refusals are checked by status alone; their text appears only if that check fails.
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "jpeg bytes");
        }
    }
}

// With both login variables set, requests that carry no token are refused on the routes tested
// below.
class ForwarderUnderLogin : public Forwarder {
protected:
    tesvani::test::ScopedEnv user_{auth::settings::USERNAME_VARIABLE, "admin"};
    tesvani::test::ScopedEnv password_{auth::settings::PASSWORD_VARIABLE, "pw"};
};

TEST_F(ForwarderUnderLogin, NeedsTheToken) {
    FeedServer target(FeedServer::ok("hello", "text/plain"));
    for (const std::string& target_path : std::vector<std::string>{"/proxy?url=" + encode(target.base()), "/reverse_proxy?url=" + encode(target.base()),
                                    "/proxy/file?path=%2Fetc%2Fhostname"}) {
        SCOPED_TRACE(target_path);
        EXPECT_EQ(test::request(server_->port(), "GET", target_path).status, 403);
    }
    // Nothing may have reached the target: the refusal has to come before the forward, not after
    // it.
    EXPECT_EQ(target.last_target(), "");
    // The public pages stay open.
    EXPECT_EQ(test::request(server_->port(), "GET", "/endpoint/utils/authorized").status, 200);
}

}  // namespace
}  // namespace tesvani::server::route::reverse_proxy
