/*
 * Checks the LAN side server from its pure helpers up to real sockets. The first tests feed
 * literal route tables, interface lists, Host values and paths to the functions that pick
 * addresses, judge them and look up pages. The cross-site test passes hand-built requests straight
 * to an App, so no socket is involved. The fixture tests start servers with launch on loopback,
 * read the port back from the started server and talk HTTP to it. The result of launch is checked
 * in two places: the servers it returns and the base URL it leaves in the process environment.
 */
#include "server/sider_serve/assets.h"
#include "server/sider_serve/net.h"
#include "server/sider_serve/run.h"
#include "server/sider_serve/serve.h"

#include "server/app.h"
#include "server/client.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "utils/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::sider_serve {
namespace {

// Packs four octets with the first in the highest byte, so ip(10, 0, 0, 5) is 0x0A000005. Each
// octet is cast before the shift because 192 << 24 does not fit a signed int. Octets must be 0 to
// 255; a larger one would spill into its neighbour.
constexpr std::uint32_t ip(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
           static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// The tables have the form of Linux's /proc/net/route. A default route has an all-zero destination
// and mask, and bit 0001 of the flags says that the route is up: 0003 counts, 0002 does not.
TEST(SideServerNet, DefaultInterfaceOfTheRouteTable) {
    const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string name;
        std::string table;
        // No value means that no usable default route was found, which choose_addresses in the
        // next test takes as "look at every interface".
        std::optional<std::string> expected;
    } cases[] = {
        {"one default", head + "veth0\t00000000\t0102000C\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "veth0"},
        {"no default route", head + "veth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"lowest metric wins",
         head + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"route down", head + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(net::default_interface(c.table), c.expected) << c.name;
}

TEST(SideServerNet, AddressFilter) {
    using net::InterfaceAddress;
    using net::Reach;
    const std::vector<InterfaceAddress> machine = {
        {"lo", ip(127, 0, 0, 1)},       {"eth0", std::nullopt},          // IPv6 on eth0
        {"eth0", ip(192, 0, 2, 10)},    {"eth0", ip(169, 254, 1, 1)},   {"eth0", ip(224, 0, 0, 1)},
        {"eth0", ip(0, 0, 0, 0)},       {"eth0", ip(239, 255, 255, 250)}, {"wlan0", ip(10, 0, 0, 5)},
        {"v6only", std::nullopt},       {"eth0", ip(192, 0, 2, 10)},    {"wlan0", ip(203, 0, 113, 7)},
        {"wlan0", ip(172, 20, 0, 9)},
    };
    struct Case {
        std::string name;
        // A named interface with nothing servable gives an empty list, as for "v6only" and "lo";
        // only a missing name widens the search to the other interfaces.
        std::optional<std::string> default_name;
        Reach reach;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"default interface, private only", "eth0", Reach::Private, {ip(169, 254, 1, 1)}},
        {"default interface, public too", "eth0", Reach::Public, {ip(192, 0, 2, 10), ip(169, 254, 1, 1), ip(192, 0, 2, 10)}},
        {"IPv6-only default", "v6only", Reach::Public, {}},
        {"no default route: every interface, private only",
         std::nullopt,
         Reach::Private,
         {ip(169, 254, 1, 1), ip(10, 0, 0, 5), ip(172, 20, 0, 9)}},
        {"no default route: every interface, public too",
         std::nullopt,
         Reach::Public,
         {ip(192, 0, 2, 10), ip(169, 254, 1, 1), ip(10, 0, 0, 5), ip(192, 0, 2, 10), ip(203, 0, 113, 7), ip(172, 20, 0, 9)}},
        {"loopback default", "lo", Reach::Public, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(net::choose_addresses(machine, c.default_name, c.reach), c.expected) << c.name;
    // Unless the setting says otherwise, a public address is never served.
    EXPECT_EQ(net::choose_addresses(machine, "eth0"), std::vector<std::uint32_t>{ip(169, 254, 1, 1)});
    EXPECT_EQ(net::to_text(ip(192, 0, 2, 10)), "192.0.2.10");

    // Each range at its edges: the first and last address inside, the neighbours outside.
    struct Address {
        std::uint32_t address;
        bool privately;
        bool publicly;
    } addresses[] = {
        {ip(10, 0, 0, 0), true, true},          {ip(10, 255, 255, 255), true, true},
        {ip(9, 255, 255, 255), false, true},    {ip(11, 0, 0, 0), false, true},
        {ip(172, 16, 0, 0), true, true},        {ip(172, 31, 255, 255), true, true},
        {ip(172, 15, 255, 255), false, true},   {ip(172, 32, 0, 0), false, true},
        {ip(192, 168, 0, 0), true, true},       {ip(192, 168, 255, 255), true, true},
        {ip(192, 167, 255, 255), false, true},  {ip(192, 169, 0, 0), false, true},
        {ip(169, 254, 0, 0), true, true},       {ip(169, 254, 255, 255), true, true},
        {ip(169, 253, 255, 255), false, true},  {ip(169, 255, 0, 0), false, true},
        {ip(100, 64, 0, 1), false, true},       {ip(8, 8, 8, 8), false, true},
        {ip(223, 255, 255, 255), false, true},  {ip(240, 0, 0, 1), false, true},
        {ip(127, 255, 0, 1), false, false},     {ip(127, 0, 0, 1), false, false},
        {ip(0, 0, 0, 0), false, false},         {ip(224, 0, 0, 1), false, false},
        {ip(239, 255, 255, 255), false, false},
    };
    for (const auto& a : addresses) {
        EXPECT_EQ(net::is_servable(a.address, Reach::Private), a.privately) << net::to_text(a.address);
        EXPECT_EQ(net::is_servable(a.address, Reach::Public), a.publicly) << net::to_text(a.address);
    }
}

// A foreign name that resolves to this machine still arrives in the Host header under its own
// name, so comparing name and port with the served address turns it away.
TEST(SideServerHost, AcceptsOnlyItsOwnAddress) {
    EXPECT_TRUE(is_allowed_host("192.0.2.10:10246", "192.0.2.10", 10246));
    EXPECT_FALSE(is_allowed_host("192.0.2.10:10240", "192.0.2.10", 10246));
    EXPECT_FALSE(is_allowed_host("localhost:10246", "192.0.2.10", 10246));
    EXPECT_FALSE(is_allowed_host("evil.example:10246", "192.0.2.10", 10246));
    // The served address is a prefix of this one, so a comparison of beginnings would wrongly
    // accept it.
    EXPECT_FALSE(is_allowed_host("192.0.2.100:10246", "192.0.2.10", 10246));
    // localhost is accepted only where the server's own address is loopback; the same name is
    // refused above for 192.0.2.10.
    EXPECT_TRUE(is_allowed_host("localhost:80", "127.0.0.1", 80));
}

// Paths are looked up without decoding or resolving them: /%69ndex.html would decode to
// /index.html and /./index.html would resolve to it, yet both get 404. A doubled leading slash is
// the exception and still finds the page.
TEST(SideServerAssets, ExactPathsOfTheTable) {
    struct Case {
        std::string path;
        int status;
        std::string type;
    } cases[] = {
        {"/", 200, "text/html"},
        {"/index.html", 200, "text/html"},
        {"/share.html", 200, "text/html"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
        {"/assets/", 404, "text/plain; charset=utf-8"},
        {"/api/images", 404, "text/plain; charset=utf-8"},
        {"/%69ndex.html", 404, "text/plain; charset=utf-8"},
        {"/./index.html", 404, "text/plain; charset=utf-8"},
        {"//index.html", 200, "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Request request;
        request.path = c.path;
        auto reply = assets::static_handler(request);
        // The handler answers unknown paths itself with a 404 reply instead of returning nothing.
        // The check must stop the test, since the next lines dereference the reply.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->content_type, c.type);
        if (c.status == 404) {
            EXPECT_EQ(reply->body, "Not Found");
        }
    }
    EXPECT_EQ(assets::mime_of("assets/x.js"), "text/javascript");
    EXPECT_EQ(assets::mime_of("icon.svg"), "image/svg+xml");
    EXPECT_EQ(assets::mime_of("assets/x.css"), "text/css");
    // A name without an extension gets the generic binary type.
    EXPECT_EQ(assets::mime_of("LICENSE"), "application/octet-stream");
}

// A shared photo may be shown, and a shared album linked, from a page of another site: GET and
// HEAD pass the gate; any other method from another origin, and any foreign Origin, does not.
TEST(SideServerCrossSite, OtherSitesMayOnlyRead) {
    App app(serve::router(), serve::PORT, nullptr, "192.0.2.10", assets::static_handler);
    struct Case {
        const char* name;
        Method method;
        std::string path;
        std::vector<Header> headers;
        int status;
    };
    // A text/plain form post is one that browsers send without a CORS preflight, so the server has
    // to refuse it itself. The last case has no Sec-Fetch-Site header, as with browsers that
    // predate it, so the foreign Referer alone must be enough.
    const Case cases[] = {
        {"link to the share page", Method::Get, "/share.html", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
        {"embedded photo", Method::Get, "/_ping", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 200},
        {"own page", Method::Get, "/_ping", {{"Origin", "http://192.0.2.10:10246"}}, 200},
        {"script of another site", Method::Get, "/_ping", {{"Origin", "https://evil.example"}}, 403},
        {"form of another site", Method::Post, "/endpoint/album/k/export",
         {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "text/plain"}}, 403},
        {"old browser's form", Method::Post, "/endpoint/album/k/export", {{"Referer", "http://evil.example/"}}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.method = c.method;
        // No parser runs here, so the fields it would derive from the request line are filled in
        // by hand.
        request.method_text = std::string(method_name(c.method));
        request.path = c.path;
        request.target = c.path;
        request.headers = c.headers;
        // A wrong Host is answered with 403 too, so without the right one the refused cases would
        // pass for the wrong reason.
        request.headers.push_back({"Host", "192.0.2.10:10246"});
        EXPECT_EQ(app.handle(request).status, c.status);
    }
}

// Side servers on loopback stand in for LAN addresses: the same core, routes and checks.
class SideServerTest : public testing::Test {
protected:
    test::HttpReply get(std::uint16_t port, const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
        return test::request(port, "GET", target, std::move(headers));
    }

    // GoogleTest builds a new fixture object for each test, so no test sees albums inserted by
    // another.
    tesvani::test::TempDatabase db_;
    // launch writes this variable into the process environment, which all tests of the binary
    // share; each test therefore begins with it unset.
    tesvani::test::ScopedEnv published_{"TESVANI_SIDE_SERVE_BASE_URL", std::nullopt};
};

TEST_F(SideServerTest, ServesPingPublicRoutesAndAssets) {
    ASSERT_TRUE(db_.connection().execute(
        "INSERT INTO virtual_directories (name, parent_id, share, password, created_at) VALUES ('a', 0, 'key', "
        "'secret', '2024-01-01T00:00:00Z')"));
    // Port 0 lets the system pick a free port, so the published URL has to carry the port really
    // bound and not the one asked for.
    auto servers = launch({"127.0.0.1"}, 0, db_.url(false));
    ASSERT_EQ(servers.servers.size(), 1U);
    const auto port = servers.servers.front()->port();
    EXPECT_EQ(utils::env::get("TESVANI_SIDE_SERVE_BASE_URL"), "http://127.0.0.1:" + std::to_string(port));

    auto ping = get(port, "/_ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ping.body)["message"], "ok");
    auto albums = get(port, "/endpoint/album");
    ASSERT_EQ(albums.status, 200) << albums.body;
    EXPECT_EQ(nlohmann::json::parse(albums.body).size(), 1U);
    // The listing shows the album to anyone who asks, but its password, inserted above as
    // 'secret', must not travel with it.
    EXPECT_EQ(albums.body.find("secret"), std::string::npos);
    EXPECT_EQ(get(port, "/endpoint/utils/authorized").body, "authorized");

    // The query is no part of the page lookup, so ?x=1 still finds the page.
    auto index = get(port, "/index.html?x=1");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("content-type"), "text/html");
    const auto share = get(port, "/share.html");
    EXPECT_EQ(share.status, 200);
    // The root serves the share page; the comparison after it makes sure that this is not simply
    // the index under another name.
    EXPECT_EQ(get(port, "/").body, share.body);
    EXPECT_NE(share.body, index.body);
    // Static pages are served whatever the method, as long as the request does not come from
    // another site.
    EXPECT_EQ(test::request(port, "POST", "/share.html").status, 200);
    // None of these is offered on the side server. The expected body is the one static_handler
    // gives for an unknown path.
    for (std::string path : {"/api/images", "/ws", "/login", "/proxy?url=http://127.0.0.1/", "/reverse_proxy",
                             "/assets/missing.js"}) {
        SCOPED_TRACE(path);
        auto reply = get(port, path);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "Not Found");
    }
    // The port is right and only the name differs, so the refusal must come from the name.
    EXPECT_EQ(get(port, "/_ping", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);
    EXPECT_EQ(get(port, "/endpoint/album", {{"Origin", "http://evil.example"}}).status, 403);
}

// The shared album's key opens the album to anyone on the network: after a visit, with right and
// wrong passwords and failing requests, neither it nor a password is in the log.
TEST_F(SideServerTest, VisitsLeaveNoShareKeyOrPasswordInTheLog) {
    // The key and passwords are unusual strings, so finding one in the output cannot be a chance
    // match with other log text.
    const std::string key = "k3y-visit-7f1";
    const std::string password = "pw-visit-93x";
    ASSERT_TRUE(db_.connection().execute(
        "INSERT INTO virtual_directories (name, parent_id, share, password, created_at) VALUES ('a', 0, ?, ?, "
        "'2024-01-01T00:00:00Z')",
        {key, password}));
    auto servers = launch({"127.0.0.1"}, 0, db_.url(false));
    ASSERT_EQ(servers.servers.size(), 1U);
    const auto port = servers.servers.front()->port();

    // Capture starts after launch, so the output checked below comes from the visits.
    testing::internal::CaptureStdout();
    EXPECT_EQ(get(port, "/endpoint/album/" + key + "?password=" + password).status, 200);
    EXPECT_GE(get(port, "/endpoint/album/" + key + "/images?password=wrong-visit-55q").status, 400);
    EXPECT_GE(get(port, "/endpoint/album/" + key + "/nothing").status, 400);
    EXPECT_GE(get(port, "/endpoint/utils/file?key=" + key + "&password=wrong-visit-55q&path=/none.jpg").status, 400);
    get(port, "/share.html?album=" + key + "&code=" + password);
    get(port, "/missing.html?album=" + key + "&code=" + password);
    auto out = testing::internal::GetCapturedStdout();
    // Proves that requests were logged at all; with empty output the search for secrets below
    // would pass without testing anything.
    EXPECT_NE(out.find("status="), std::string::npos) << out;
    for (const auto& secret : {key, password, std::string("wrong-visit-55q")}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
    }
}

TEST_F(SideServerTest, ATakenPortIsNotPublished) {
    test::TakenPort taken;
    // Both addresses fail, one on the occupied port and one because it does not parse. launch is
    // expected to return normally with no servers and leave the variable empty.
    auto servers = launch({"127.0.0.1", "not-an-address"}, taken.port(), db_.url(false));
    EXPECT_TRUE(servers.servers.empty());
    EXPECT_EQ(utils::env::get("TESVANI_SIDE_SERVE_BASE_URL"), "");

    // An empty address list ends the same way as one where every address failed.
    auto none = launch({}, 0, db_.url(false));
    EXPECT_TRUE(none.servers.empty());
    EXPECT_EQ(utils::env::get("TESVANI_SIDE_SERVE_BASE_URL"), "");
}

}  // namespace
}  // namespace tesvani::server::sider_serve
