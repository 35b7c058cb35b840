/*
 * Talks to a real server over sockets and checks what a client sees: pages, login and tokens,
 * which hosts, origins and users are served, uploads, the request log, websockets, and limits on
 * size and connections. ServerTest starts a server in this process for each test, on a port the
 * system picks, and most tests then send one request per row of a table. Login, the token secret,
 * the login throttle, revoked tokens and the websocket hub belong to the process and not to one
 * server, so the fixture and some tests reset them first.
 */
#include "server/server.h"

#include "native_bridge/assets.h"
#include "server/auth/base64.h"
#include "server/auth/jwt.h"
#include "server/auth/revoked.h"
#include "server/auth/settings.h"
#include "server/route/auth.h"
#include "server/ws/hub.h"
#include "utils/env.h"
#include "utils/hash.h"
#include "utils/local_peer.h"

#include "client.h"
#include "support/scoped_affinity.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <sys/mount.h>

namespace tesvani::server {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::WsClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Without a value the variable is removed, which is different from setting it empty: an empty
    // password, for one, still turns login on.
    void set(std::string name, std::optional<std::string> value) {
        saved_.emplace_back(name, utils::env::get(name));
        if (value) {
            utils::env::set(name, *value);
        } else {
            utils::env::remove(name);
        }
    }
    ~ScopedEnv() {
        // Undone from last to first. A name set twice has two entries, and the older one, which
        // holds the value from before the test, must be written last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                utils::env::set(it->first, *it->second);
            } else {
                utils::env::remove(it->first);
            }
        }
    }

private:
    // One entry per call of set(), in call order. No value means that the variable did not exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test a server with login off and an empty throttle. Tests turn login on later with
// enforce_login(), while the server is already running.
class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set(std::string(auth::settings::USERNAME_VARIABLE), std::nullopt);
        env_.set(std::string(auth::settings::PASSWORD_VARIABLE), std::nullopt);
        // A secret of the test's own: the installation's would be written into a data folder.
        env_.set(std::string(auth::settings::TOKEN_SECRET_VARIABLE), "server-test-secret");
        // Goes with each change of the secret's variable, here and in the secret test, so that a
        // secret used earlier in the process does not go on signing tokens.
        auth::settings::reset_token_secret();
        // Wrong logins of an earlier test come from the same user as this one's and would
        // otherwise count towards a block here.
        route::auth::login_throttle().clear();
        auth::revoked::tokens().clear();
        ServerOptions options;
        options.port = 0;
        options.handler_threads = 4;
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        server_ = std::move(*started);
        port_ = server_->port();
    }

    // Needs no restart: the server looks at the variables while it handles requests, so the same
    // route answers 200 before this call and 403 after it.
    void enforce_login() {
        env_.set(std::string(auth::settings::USERNAME_VARIABLE), "alice");
        env_.set(std::string(auth::settings::PASSWORD_VARIABLE), "wonderland");
    }

    HttpReply login(std::string_view body) {
        return test::request(port_, "POST", "/login", {{"Content-Type", "application/json"}}, body);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Declared before the server, so it is destroyed after it: the server is gone before the old
    // variables come back.
    ScopedEnv env_;
    std::unique_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

// Throws on a body that is not JSON, so an unexpected plain text reply fails the test at this
// point.
nlohmann::json body_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body); }

// The text of an unpadded base64url part of a token.
std::string base64url_text(std::string_view part) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : part) {
        // Each character adds six bits at the low end, and a byte is taken out as soon as eight
        // are there. For "ey", 30 and 50 make 1970 with 12 bits; shifted right by the 4 left over,
        // that is 123, an opening brace. Bits already used move out at the top. The input must
        // hold only characters of the alphabet, without padding.
        bits = (bits << 6) | static_cast<std::uint32_t>(ALPHABET.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

TEST_F(ServerTest, RootRoutesAndFallback) {
    auto ping = test::request(port_, "GET", "/_ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.header("content-type"), "application/json");
    auto body = body_of(ping);
    EXPECT_EQ(body["message"], "ok");
    EXPECT_EQ(body["time"].get<std::string>().back(), 'Z');
    // Compared as text, because a parsed object would no longer show that message comes before
    // time.
    EXPECT_EQ(ping.body.substr(0, 16), R"({"message":"ok",)");

    auto api = test::request(port_, "GET", "/api");
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.body, "api");

    // A trailing slash makes another path, so /api/backup/ is not found although /api/backup is
    // answered below. A path that is only the start of longer routes is not found either.
    for (std::string target : {"/api/", "/api/nothing", "/nothing", "/api/backup/", "/api/images/items",
                               "/api/images/cluster", "/api/images/items/similarity/location"}) {
        SCOPED_TRACE(target);
        auto missing = test::request(port_, "GET", target);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "Not Found");
    }

    auto wrong_method = test::request(port_, "POST", "/_ping");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("allow"), "GET");

    for (std::string target : {"/api/backup", "/api/backup/to/disk", "/api/authorized?x=1"}) {
        SCOPED_TRACE(target);
        auto fixed = test::request(port_, "GET", target);
        EXPECT_EQ(fixed.status, 200);
        EXPECT_EQ(fixed.body, R"({"message":"ok"})");
    }
}

// A browser opened at the server's own address gets the page, at every route the page shows,
// with login on as well: the page itself holds nothing of the library.
TEST_F(ServerTest, AnswersTheEmbeddedPageAtItsRoutesAndItsFilesByPath) {
    // The script is looked up in the embedded table and not named here, so the test doesn't depend
    // on the file name the page was built with.
    const native_bridge::assets::PlainFile* script = nullptr;
    const native_bridge::assets::PlainFile* main_page = nullptr;
    for (const auto& file : native_bridge::assets::plain_table()) {
        if (file.path == "/index.html") main_page = &file;
        if (script == nullptr && file.path.starts_with("/assets/") && file.path.ends_with(".js")) script = &file;
    }
    ASSERT_NE(main_page, nullptr);
    ASSERT_NE(script, nullptr);
    // Login off has to come first, because enforce_login() stays in force until the fixture is
    // destroyed.
    for (bool enforced : {false, true}) {
        SCOPED_TRACE(enforced ? "login on" : "login off");
        if (enforced) enforce_login();
        for (std::string target : {"/", "/index.html", "/empty", "/login", "/home", "/home/all",
                                   "/home/search/ids", "/home/folder?path=%2Fx"}) {
            SCOPED_TRACE(target);
            auto page = test::request(port_, "GET", target);
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(page.header("content-type"), "text/html");
            EXPECT_EQ(page.body, main_page->bytes);
            // Typed into the address bar or opened from a bookmark, the page is a document.
            auto opened = test::request(port_, "GET", target,
                                        {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"},
                                         {"Sec-Fetch-Dest", "document"}});
            EXPECT_EQ(opened.status, 200);
        }
        auto file = test::request(port_, "GET", script->path);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.header("content-type"), "text/javascript");
        EXPECT_EQ(file.body, script->bytes);
        // Routes of the server keep theirs; a missing file is no page; the page is only read.
        for (std::string target : {"/assets/missing.js", "/api/nothing", "/homework", "/home/a/b/c/d"}) {
            SCOPED_TRACE(target);
            auto missing = test::request(port_, "GET", target);
            EXPECT_EQ(missing.status, 404);
            EXPECT_EQ(missing.body, "Not Found");
        }
        // The page's paths exist for reading only, so other methods get 405 and not 404.
        for (std::string method : {"POST", "PUT", "DELETE"}) {
            SCOPED_TRACE(method);
            EXPECT_EQ(test::request(port_, method, "/").status, 405);
            EXPECT_EQ(test::request(port_, method, "/home/all").status, 405);
        }
        EXPECT_EQ(test::request(port_, "GET", "/api/authorized").status, enforced ? 403 : 200);
        // GET on /login gives the page while POST on the same path is the login itself. Both must
        // keep working side by side.
        if (enforced) {
            EXPECT_EQ(login(R"({"username":"alice","password":"wonderland"})").status, 200);
        }
    }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    test::Connection c(port_);
    std::string one = "GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    // Both requests go out in one write, so the second is already waiting when the first is
    // answered. The server must keep the bytes it read beyond the first request.
    c.send(one + one);
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_EQ(c.read_reply().status, 200);
    c.send(one);
    EXPECT_EQ(c.read_reply().status, 200);
}

TEST_F(ServerTest, LoginChecksCredentialsAndSetsTheCookie) {
    enforce_login();
    auto ok = login(R"({"username":"alice","password":"wonderland","client":true})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto body = body_of(ok);
    // The order of members is part of the check, so the start of the raw text is compared before
    // the parsed body is used.
    EXPECT_EQ(ok.body.rfind(R"({"message":"登陆成功","token":")", 0), 0u) << ok.body;
    auto token = body["token"].get<std::string>();
    // Strict: a link or form of another site never carries the login.
    EXPECT_EQ(ok.header("set-cookie"), "authorization=" + token + "; SameSite=Strict; Path=/");
    // Header and claims in their own order, not sorted.
    const auto first_dot = token.find('.');
    const auto second_dot = token.find('.', first_dot + 1);
    ASSERT_NE(second_dot, std::string::npos);
    EXPECT_EQ(base64url_text(token.substr(0, first_dot)), R"({"alg":"HS256","typ":"JWT"})");
    const auto claims = base64url_text(token.substr(first_dot + 1, second_dot - first_dot - 1));
    const auto issued = nlohmann::json::parse(claims);
    // The times and the id differ on each run, so they are taken from the parsed claims and put
    // back into the expected text. What remains under test is the order of the members, their
    // spelling and the absence of spaces. Doubled braces are how fmt writes a single one.
    EXPECT_EQ(claims,
              fmt::format(R"({{"exp":{},"iat":{},"roles":["admin"],"user_id":1,"plf":null,"plf_id":null,"jti":"{}"}})",
                          issued["exp"].get<std::int64_t>(), issued["iat"].get<std::int64_t>(),
                          issued["jti"].get<std::string>()));
    // A token lasts seven days, 604800 seconds.
    EXPECT_EQ(issued["exp"].get<std::int64_t>() - issued["iat"].get<std::int64_t>(), 7 * 24 * 3600);

    struct Case {
        const char* name;
        const char* body;
    };
    // Name and password are both compared with their case, and an unknown user gets the same
    // answer as a wrong password. Five failed logins bring on a block, as a later test shows, so
    // this table must stay shorter than that for the login at the end to work.
    const Case wrong[] = {
        {"wrong password", R"({"username":"alice","password":"Wonderland"})"},
        {"user name case", R"({"username":"Alice","password":"wonderland"})"},
        {"unknown user", R"({"username":"bob","password":"wonderland"})"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.name);
        auto refused = login(c.body);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, R"({"message":"账号或密码错误!","from":"server"})");
        EXPECT_FALSE(refused.header("set-cookie"));
    }

    // The array form and a null client are accepted.
    EXPECT_EQ(login(R"(["alice","wonderland",null])").status, 200);
}

TEST_F(ServerTest, TokenOpensTheApiFromHeaderQueryOrCookie) {
    enforce_login();
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();

    auto without = test::request(port_, "GET", "/api/authorized");
    EXPECT_EQ(without.status, 403);
    EXPECT_EQ(without.body, R"({"message":"无效凭证"})");
    EXPECT_EQ(test::request(port_, "GET", "/api").status, 403);
    // Root routes outside /api need no token.
    EXPECT_EQ(test::request(port_, "GET", "/_ping").status, 200);
    // An unknown path under /api is 404 even without a token: the route is looked up before the
    // token is asked for.
    EXPECT_EQ(test::request(port_, "GET", "/api/nothing").status, 404);

    struct Case {
        const char* name;
        std::string target;
        Headers headers;
        int status;
        bool reason;
    };
    // The first place that holds a token decides. A bad or empty one in the header is refused even
    // when a good cookie follows, and only an empty cookie counts as no token at all. The last
    // column tells the two refusals apart: a reason is given when a token was read and rejected,
    // none when nothing was found.
    const Case cases[] = {
        {"header", "/api/authorized", {{"Authorization", "Bearer " + token}}, 200, false},
        {"query", "/api/authorized?authorization=" + token, {}, 200, false},
        {"cookie", "/api/authorized", {{"Cookie", "theme=dark; authorization=" + token}}, 200, false},
        {"second cookie header", "/api/authorized", {{"Cookie", "a=1"}, {"Cookie", "authorization=" + token}}, 200, false},
        // The scheme's name is case-insensitive.
        {"lower-case bearer", "/api/authorized", {{"Authorization", "bearer " + token}}, 200, false},
        {"upper-case bearer", "/api/authorized", {{"Authorization", "BEARER " + token}}, 200, false},
        {"lower-case bearer is read before the cookie", "/api/authorized",
         {{"Authorization", "bearer " + token + "x"}, {"Cookie", "authorization=" + token}}, 403, true},
        {"empty bearer wins over a good cookie", "/api/authorized",
         {{"Authorization", "Bearer "}, {"Cookie", "authorization=" + token}}, 403, true},
        {"empty query value", "/api/authorized?authorization=", {}, 403, true},
        {"damaged token", "/api/authorized", {{"Authorization", "Bearer " + token + "x"}}, 403, true},
        {"foreign token", "/api/authorized", {{"Authorization", "Bearer a.b.c"}}, 403, true},
        {"empty cookie is skipped", "/api/authorized", {{"Cookie", "authorization="}}, 403, false},
        {"a /pub/ segment elsewhere is not public", "/api/backup?x=/pub/", {}, 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = test::request(port_, "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 403) {
            auto body = body_of(reply);
            EXPECT_EQ(body["message"], "无效凭证");
            EXPECT_EQ(body.contains("reason"), c.reason) << reply.body;
            // Only the start of the reason is fixed here. The rest depends on what was wrong with
            // the token.
            if (c.reason) {
                EXPECT_EQ(body["reason"].get<std::string>().substr(0, 4), "Err(");
            }
        }
    }
}

TEST_F(ServerTest, TokensAreSignedWithTheInstallationsOwnSecret) {
    auto work = fs::temp_directory_path() / ("tesvani-secret-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    // With the variable gone, the secret comes from the data folder under this work folder, so the
    // test never touches a real installation's secret.
    env_.set("TESVANI_WORK_DIR", work.string());
    env_.set(std::string(auth::settings::TOKEN_SECRET_VARIABLE), std::nullopt);
    auth::settings::reset_token_secret();
    enforce_login();

    // Anyone who has read the source knows the constant the secret once defaulted to.
    auth::Claims claims;
    claims.roles = std::vector<std::string>{"admin"};
    claims.user_id = 1;
    // The claims are those of a valid admin token and not expired, so the signature alone can be
    // the cause of the refusal.
    auto forged = auth::jwt::Jwt::encode("tsvjwt", claims, std::chrono::hours(1));
    ASSERT_TRUE(forged);
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", {{"Authorization", "Bearer " + *forged}}).status, 403);

    // The capture covers the first login without a configured secret. The text is searched for the
    // stored secret below, which must not show up in the output.
    testing::internal::CaptureStdout();
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", {{"Authorization", "Bearer " + token}}).status, 200);
    auto stored = auth::settings::installation_secret(work / "data");
    ASSERT_TRUE(stored);
    EXPECT_EQ(auth::settings::token_secret(), *stored);
    EXPECT_EQ(out.find(*stored), std::string::npos);

    // A configured secret with punctuation signs and checks tokens like any other.
    env_.set(std::string(auth::settings::TOKEN_SECRET_VARIABLE), "a-b+c/d=e");
    auth::settings::reset_token_secret();
    auto reply = login(R"({"username":"alice","password":"wonderland"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto configured = body_of(reply)["token"].get<std::string>();
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", {{"Authorization", "Bearer " + configured}}).status, 200);
    // The token was signed with the stored secret. Changing the secret ends every login made under
    // the old one.
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", {{"Authorization", "Bearer " + token}}).status, 403);

    // Reset before the folder is removed, so that no later test goes on with a secret whose file
    // is gone.
    env_.set(std::string(auth::settings::TOKEN_SECRET_VARIABLE), std::nullopt);
    auth::settings::reset_token_secret();
    fs::remove_all(work);
}

TEST_F(ServerTest, LoginIsEnforcedOnlyWithBothVariables) {
    // A user name alone does not turn login on: the route stays open without a token.
    env_.set(std::string(auth::settings::USERNAME_VARIABLE), "alice");
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized").status, 200);
    // The default password still logs the configured user in.
    auto reply = login(R"({"username":"alice","password":")" +
                       std::string(auth::settings::DEFAULT_PASSWORD) + R"("})");
    EXPECT_EQ(reply.status, 200);
    // An empty password is still a set variable, so login is now enforced, and the empty password
    // is the one that logs in.
    env_.set(std::string(auth::settings::PASSWORD_VARIABLE), "");
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized").status, 403);
    EXPECT_EQ(login(R"({"username":"alice","password":""})").status, 200);
}

TEST_F(ServerTest, WrongLoginsSlowTheCallerDownAndLogoutRevokesTheToken) {
    enforce_login();
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
    const Headers bearer{{"Authorization", "Bearer " + token}};
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", bearer).status, 200);
    EXPECT_EQ(test::request(port_, "GET", "/logout", bearer).status, 200);
    // Logout ends the token itself and not just the cookie in one browser, so it is refused from
    // the header and from the cookie alike.
    for (const auto& headers : {bearer, Headers{{"Cookie", "authorization=" + token}}}) {
        auto after = test::request(port_, "GET", "/api/authorized", headers);
        EXPECT_EQ(after.status, 403);
        EXPECT_NE(after.body.find("given back at logout"), std::string::npos) << after.body;
    }

    // The first five wrong guesses get the usual error. The block shows from the sixth attempt on,
    // whatever password it carries.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(R"({"username":"alice","password":"guess"})").status, 500);
    // Blocked now, the right password included, with the reason.
    auto blocked = login(R"({"username":"alice","password":"wonderland"})");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_NE(blocked.body.find("Too many failed logins"), std::string::npos) << blocked.body;
    // Stands in for waiting until the block is over, which would make the test slow.
    route::auth::login_throttle().clear();
    auto again = login(R"({"username":"alice","password":"wonderland"})");
    ASSERT_EQ(again.status, 200);
    // A new login gives a working token even within the second of the revoked one.
    const Headers fresh{{"Authorization", "Bearer " + body_of(again)["token"].get<std::string>()}};
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", fresh).status, 200);
}

// Two browsers logged in within one second hold two sessions: logging out of one leaves the
// other logged in.
TEST_F(ServerTest, TwoLoginsInOneSecondAreTwoSessions) {
    enforce_login();
    // Takes the part between the first and the second dot, decodes it and reads the time of issue.
    // A part that can't be decoded, or one without that claim, gives -1.
    const auto issued = [](const std::string& token) {
        const auto first = token.find('.') + 1;
        auto payload = auth::base64::decode(token.substr(first, token.find('.', first) - first), auth::base64::Alphabet::Url);
        return payload ? nlohmann::json::parse(*payload).value("iat", std::int64_t{-1}) : -1;
    };
    std::string tokens[2];
    // Taken again should the clock's second turn between the two.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (auto& token : tokens) {
            token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
        }
        if (issued(tokens[0]) == issued(tokens[1])) break;
    }
    // Fails if five attempts all crossed a second. Without equal times the comparison below would
    // prove nothing, since the times alone would make the tokens differ.
    ASSERT_EQ(issued(tokens[0]), issued(tokens[1]));
    EXPECT_NE(tokens[0], tokens[1]);
    const Headers first{{"Authorization", "Bearer " + tokens[0]}};
    const Headers second{{"Authorization", "Bearer " + tokens[1]}};
    EXPECT_EQ(test::request(port_, "GET", "/logout", first).status, 200);
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", first).status, 403);
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", second).status, 200);
    // Logging out with the cookie must revoke the token as well, so the same token is then tried
    // in the header.
    EXPECT_EQ(test::request(port_, "GET", "/logout", {{"Cookie", "authorization=" + tokens[1]}}).status, 200);
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized", second).status, 403);
}

// Every loopback address is this machine: the throttle tells its users apart by uid, so another
// user's wrong logins never lock the desktop user out, and its own are counted however many
// loopback addresses it uses.
TEST_F(ServerTest, AnotherUsersWrongLoginsLeaveTheDesktopUsersLoginAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    enforce_login();
    const std::string wrong = R"({"username":"alice","password":"guess"})";
    const std::string right = R"({"username":"alice","password":"wonderland"})";
    // The five failures use up the other user's attempts, and the right password no longer helps
    // that user. The login that follows comes from the test's own user over the same kind of
    // connection and must still succeed.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(test::status_as_user(port_, "/login", test::NOBODY, wrong), 500);
    EXPECT_EQ(test::status_as_user(port_, "/login", test::NOBODY, right), 429);
    EXPECT_EQ(login(right).status, 200);
}

TEST_F(ServerTest, LogoutRemovesTheCookieOnlyWhenSent) {
    // The cookie's value is no valid token. Logout must still remove it, or a browser holding a
    // spoiled cookie could not get rid of it.
    auto with = test::request(port_, "GET", "/logout", {{"Cookie", "authorization=abc"}});
    EXPECT_EQ(with.status, 200);
    EXPECT_EQ(with.body, R"({"message":"退出成功"})");
    auto cookie = with.header("set-cookie").value_or("");
    // The expected start is 27 characters long. The date after it changes with the clock, so only
    // its presence is checked.
    EXPECT_EQ(cookie.substr(0, 27), "authorization=; Max-Age=0; ");
    EXPECT_NE(cookie.find("Expires="), std::string::npos);

    auto without = test::request(port_, "GET", "/logout");
    EXPECT_EQ(without.status, 200);
    EXPECT_FALSE(without.header("set-cookie"));
}

TEST_F(ServerTest, MalformedBodiesGetPlainTextClientErrors) {
    struct Case {
        const char* name;
        Headers headers;
        std::string body;
        int status;
    };
    const Headers json{{"Content-Type", "application/json"}};
    // Text that can't be parsed, including a repeated member, gives 400; a missing content type
    // gives 415; and JSON of the wrong shape gives 422. The outer object counts as one level of
    // nesting: with 127 arrays the depth is 128 and only the type is wrong, with 128 arrays it is
    // 129 and parsing itself is refused.
    const Case cases[] = {
        {"not json", json, "{\"username\":", 400},
        {"no content type", {}, R"({"username":"a","password":"b"})", 415},
        {"wrong member type", json, R"({"username":5,"password":"b"})", 422},
        {"client as a string", json, R"({"username":"a","password":"b","client":"yes"})", 422},
        {"missing member", json, R"({"username":"a"})", 422},
        {"not an object", json, R"("text")", 422},
        {"array of the wrong length", json, R"(["a"])", 422},
        // A proxy in front may keep the first of two members where the server kept the last.
        {"member given twice", json, R"({"username":"a","password":"b","username":"c"})", 400},
        {"member given twice inside", json, R"({"username":"a","password":"b","client":{"x":1,"x":2}})", 400},
        {"nested as deep as allowed", json,
         R"({"username":"a","password":"b","client":)" + std::string(127, '[') + std::string(127, ']') + "}", 422},
        {"nested too deep", json,
         R"({"username":"a","password":"b","client":)" + std::string(128, '[') + std::string(128, ']') + "}", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = test::request(port_, "POST", "/login", c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The refusal every route's body reader gives: its reason in plain text.
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(reply.body.empty());
        // With exceptions turned off the parser marks bad input as discarded, which proves that
        // the reason is plain text and not JSON.
        EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) << reply.body;
    }
    // A connection survives a refused body.
    EXPECT_EQ(test::request(port_, "GET", "/_ping").status, 200);
}

TEST_F(ServerTest, BodyOverTheLimitIsRefused) {
    // The server's own limit, and the smaller one of a route whose body is a small record.
    struct Case {
        std::string target;
        std::uint64_t limit;
    } cases[] = {{"/api/upload/file", 268435456}, {"/login", route::auth::LOGIN_BODY_LIMIT}};
    // The larger limit is 256 MiB, so neither connection sends the whole body: both checks work on
    // the announced length alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        test::Connection over(port_);
        // One byte over the limit is announced and one single byte is sent. An answer at this
        // point shows that the refusal does not wait for the rest.
        over.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                              "Content-Length: {}\r\n\r\n{{",
                              c.target, port_, c.limit + 1));
        EXPECT_EQ(over.read_reply().status, 413);

        // Exactly at the limit the header is accepted: the server waits for the body.
        test::Connection at_limit(port_);
        // The client asks for leave to send, which makes acceptance visible: status 100 comes back
        // only if the length was allowed.
        at_limit.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                  "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                  c.target, port_, c.limit));
        EXPECT_EQ(at_limit.read_reply().status, 100);
    }
}

TEST_F(ServerTest, ForeignHostAndOriginAreRefused) {
    // The Host must carry both a loopback name and the server's port. A foreign name, a wrong
    // port, and a name with no port each fail, the last because it means the default port.
    for (std::string host : {"evil.example:" + std::to_string(port_), std::string("127.0.0.1:1"), std::string("localhost")}) {
        SCOPED_TRACE(host);
        auto reply = test::request(port_, "GET", "/_ping", {{"Host", host}});
        EXPECT_EQ(reply.status, 403);
    }
    for (std::string host : {"localhost:" + std::to_string(port_), "[::1]:" + std::to_string(port_)}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(test::request(port_, "GET", "/_ping", {{"Host", host}}).status, 200);
    }

    // The Host is right in this request, so the refusal rests on the Origin alone. No header
    // allows the origin either, so a page there can't read the answer.
    auto foreign = test::request(port_, "POST", "/logout", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(foreign.header("access-control-allow-origin"));
}

// What browsers send for requests a page of another origin makes: an <img> or <link> (no-cors, a
// Referer of the page), a top-level navigation, a form (with its Origin), a websocket. None of
// them reaches a route; requests without such marks (curl, scripts) and the desktop window's go on.
TEST_F(ServerTest, RequestsMarkedFromAnotherSiteAreRefusedBeforeAnyRoute) {
    // A different port on the same host is the same site to a browser but another origin. These
    // requests are marked same-site, and the server must refuse them all the same.
    const std::string other = "http://localhost:" + std::to_string(port_ + 1);
    const std::string window_pass = "authorization=" + auth::settings::window_key();
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        Headers headers;
        int status;
    };
    // Requests with Sec-Fetch-Site are judged by that mark. Without it the Referer decides, and
    // one that can't be read as an address counts as foreign. With neither, as from curl, the
    // request passes. The window's own origin passes although it is marked cross-site, and its key
    // opens the file read, where 404 means that the request got through and no such file was
    // found.
    const Case cases[] = {
        {"img from another site", "GET", "/_ping",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Referer", "https://evil.example/"}}, 403},
        {"img from another port", "GET", "/_ping", {{"Sec-Fetch-Site", "same-site"}, {"Referer", other + "/"}}, 403},
        {"navigation from another site", "GET", "/_ping",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
        {"img without referer", "GET", "/_ping", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"old browser, foreign referer", "GET", "/_ping", {{"Referer", other + "/page.html"}}, 403},
        {"old browser, unreadable referer", "GET", "/_ping", {{"Referer", "about:blank"}}, 403},
        {"form post urlencoded", "POST", "/logout",
         {{"Origin", other}, {"Sec-Fetch-Site", "same-site"}, {"Content-Type", "application/x-www-form-urlencoded"}}, 403},
        {"form post text/plain", "POST", "/logout", {{"Origin", "null"}, {"Content-Type", "text/plain"}}, 403},
        {"window key on a form post", "POST", "/_ping?" + window_pass, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"wrong window key", "GET", "/_ping?authorization=00", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"curl", "GET", "/_ping", {}, 200},
        {"own page", "GET", "/_ping", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", origin() + "/x"}}, 200},
        {"typed address", "GET", "/_ping", {{"Sec-Fetch-Site", "none"}}, 200},
        {"old browser, own referer", "GET", "/_ping", {{"Referer", origin() + "/page"}}, 200},
        {"desktop window fetch", "GET", "/_ping", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "tesvani://localhost"}}, 200},
        {"desktop window image", "GET", "/api/utils/file/read?path=/none.jpg&" + window_pass,
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = test::request(port_, c.method, c.target, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The refusal must come from the gate itself. Its texts differ by cause, so either of two
        // words will do, and no header may let the foreign page read them.
        if (c.status == 403) {
            EXPECT_FALSE(reply.header("access-control-allow-origin"));
            EXPECT_TRUE(reply.body.find("refused") != std::string::npos ||
                        reply.body.find("not allowed") != std::string::npos)
                << reply.body;
        }
    }

    // A websocket from another page is refused at the upgrade.
    WsClient marked(port_, {{"Sec-Fetch-Site", "same-site"}});
    EXPECT_EQ(marked.reply.status, 403);
    WsClient foreign(port_, {{"Origin", other}, {"Sec-Fetch-Site", "same-site"}});
    EXPECT_EQ(foreign.reply.status, 403);
    // The desktop page has an origin of its own, so its sockets always look cross-site. The origin
    // is what lets this one through.
    WsClient window(port_, {{"Origin", "tesvani://localhost"}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(window.reply.status, 101);

    // With login on, the login token in the query passes like the window's key; the cookie,
    // which a page of the same host but another port would send along, does not.
    enforce_login();
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
    const Headers image{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}};
    EXPECT_EQ(test::request(port_, "GET", "/api/utils/file/read?path=/none.jpg&authorization=" + token, image).status, 404);
    // Same marks and the same valid token, only moved from the query into a cookie. A browser adds
    // cookies by itself, so a cookie says nothing about which page asked.
    auto cookie = image;
    cookie.emplace_back("Cookie", "authorization=" + token);
    EXPECT_EQ(test::request(port_, "GET", "/api/utils/file/read?path=/none.jpg", cookie).status, 403);
}

// A browser opening http://localhost:<port>/ tries [::1] first: whoever listens there is taken
// for the server, with every trust its origin has. The server holds that twin itself, serves it
// like the IPv4 address, and does not settle on a port whose twin another program holds.
TEST_F(ServerTest, TheIpv6TwinOfThePortIsHeldByTheServer) {
    // Tells whether an IPv6 loopback exists, and is kept until the end of the test: its port is
    // the one another program holds in the second part.
    test::TakenTwin probe;
    if (!probe.held()) GTEST_SKIP() << "no IPv6 loopback here";
    test::TakenTwin twin(port_);
    EXPECT_FALSE(twin.held()) << "another program could listen on [::1]:" << port_;
    // The last argument connects over IPv6. The Host is the one a browser would send after
    // resolving the name.
    test::Connection six(port_, 0, true);
    six.send("GET /_ping HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(six.read_reply().status, 200);

    // Another program holds the twin of the preferred port first.
    ServerOptions options;
    // Only the IPv6 side of this port is taken. Binding the IPv4 side would work, so a server that
    // looked at IPv4 alone would stay here and not move on.
    options.port = probe.port();
    options.handler_threads = 2;
    {
        auto moved = Server::start(options);
        ASSERT_TRUE(moved) << moved.error().describe();
        EXPECT_NE((*moved)->port(), probe.port());
        EXPECT_FALSE(test::TakenTwin((*moved)->port()).held());
    }
    // The system hands out the same numbers on both loopbacks: a busy machine's outgoing
    // connection may take the IPv4 side of a probed port, which refuses the start for another
    // reason than the one under test. Such a port is probed anew.
    options.next_free_port = false;
    std::string refusal;
    // A refusal that doesn't name the IPv6 address came from a taken IPv4 side, so the round is
    // repeated with a new port. The first refusal of the right kind is checked and ends the test;
    // the failure at the end is reached only after twenty unlucky rounds.
    for (int attempt = 0; attempt < 20; ++attempt) {
        test::TakenTwin taken;
        ASSERT_TRUE(taken.held());
        options.port = taken.port();
        auto refused = Server::start(options);
        ASSERT_FALSE(refused);
        refusal = refused.error().describe();
        if (refusal.find("[::1]") == std::string::npos) continue;
        // The probe lives in this process, so the holder named in the message has the test's own
        // uid.
        EXPECT_NE(refusal.find(fmt::format("[::1]:{} is held by another program (uid {})", taken.port(),
                                           ::geteuid())),
                  std::string::npos)
            << refusal;
        return;
    }
    ADD_FAILURE() << "every probed port had its IPv4 side taken: " << refusal;
}

// A link in a mail, a chat or a PDF, a bookmark or window.open arrives as a navigation, marked
// "none" or "same-origin" like the user's own typing: it may open the page and a file, never run
// a route. The desktop window's key, and a login token in the query, pass the cross-site gate for
// the file and thumbnail reads only.
TEST_F(ServerTest, NavigationsRunNoRouteAndTheKeysOpenOnlyFileReads) {
    const auto file = fs::temp_directory_path() / ("tesvani-navigate-" + std::to_string(::getpid()) + ".jpg");
    // The file really exists, so a 200 below means that the read route ran and delivered it.
    std::ofstream(file) << "jpeg bytes";
    const std::string read = "/api/utils/file/read?path=" + file.string();
    const std::string window_pass = "authorization=" + auth::settings::window_key();
    const Headers link{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
    // Each of these sets is a navigation by a different mark: this one has only the mode, frame
    // has another destination, and document_only has just the destination. One mark must be
    // enough.
    const Headers own_tab{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}};
    const Headers frame{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}};
    const Headers document_only{{"Sec-Fetch-Dest", "document"}};
    const Headers image{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        Headers headers;
        int status;  // 0: anything but 403
    };
    // The rows pair the kind of request with the kind of target. Navigations may open files, the
    // page and ping, but no other route, whatever the method. The window's key lifts the
    // cross-site refusal for file and thumbnail reads, and even ping stays closed to it. A script
    // of the server's own page is neither navigation nor cross-site and passes.
    const Case cases[] = {
        {"link to a route", "GET", "/api/authorized", link, 403},
        {"link to a route that changes things", "GET", "/api/utils/reset_database", link, 403},
        {"window.open of a route", "GET", "/api/authorized", own_tab, 403},
        {"frame of a route", "GET", "/api/authorized", frame, 403},
        {"document without mode", "GET", "/api/authorized", document_only, 403},
        {"link to the forwarder", "GET", "/proxy?url=http%3A%2F%2F127.0.0.1%3A1%2F", link, 403},
        {"link to the get forwarder", "GET", "/reverse_proxy?url=http%3A%2F%2F127.0.0.1%3A1%2F", link, 403},
        {"link to logout", "GET", "/logout", link, 403},
        {"link to a public route", "GET", "/endpoint/nothing", link, 403},
        {"link to a route under the api root", "HEAD", "/api/authorized", link, 403},
        {"link to a file", "GET", read, link, 200},
        {"exported file opened in a tab", "GET", read, own_tab, 200},
        {"link to the page's own address", "GET", "/home/all", link, 0},
        {"link to ping", "GET", "/_ping", link, 200},
        {"window key on a file", "GET", read + "&" + window_pass, image, 200},
        {"window key on a thumbnail", "GET", "/api/utils/file/thumbnail?path=/none.jpg&" + window_pass, image, 0},
        {"window key on a route", "GET", "/api/authorized?" + window_pass, image, 403},
        {"window key on a route that changes things", "GET", "/api/utils/reset_database?" + window_pass, image, 403},
        {"window key on the forwarder", "GET", "/proxy?url=http%3A%2F%2F127.0.0.1%3A1%2F&" + window_pass, link, 403},
        {"window key on ping", "GET", "/_ping?" + window_pass, image, 403},
        {"script of the page", "GET", "/api/authorized", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = test::request(port_, c.method, c.target, c.headers);
        // For these rows the status also depends on things outside the gate, such as whether a
        // thumbnail can be made, so only a refusal counts as failure.
        if (c.status == 0) {
            EXPECT_NE(reply.status, 403) << reply.body;
        } else {
            EXPECT_EQ(reply.status, c.status) << reply.body;
        }
    }

    // With login on, a token in the query passes the gate for the same reads only; past the
    // gate it still authorises.
    enforce_login();
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
    // The three requests below use the same token. With these marks it opens the file but not the
    // route; without them it opens the route, so the mark and not the token is what is refused.
    const Headers same_site{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}};
    EXPECT_EQ(test::request(port_, "GET", read + "&authorization=" + token, same_site).status, 200);
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized?authorization=" + token, same_site).status, 403);
    EXPECT_EQ(test::request(port_, "GET", "/api/authorized?authorization=" + token).status, 200);
    fs::remove(file);
}

// With login off, another user's process on this machine must not get the desktop user's
// powers (file reads, the opener, file edits): its connection is closed before any request. The
// other user is nobody, taken on by a forked client (see test::status_as_user).
TEST_F(ServerTest, OnlyTheDesktopUsersProcessesAreServedWhileLoginIsOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    // A file only the desktop user may read, asked for through the file-read route.
    const auto own_file = fs::temp_directory_path() / ("tesvani-own-" + std::to_string(::getpid()) + ".log");
    std::ofstream(own_file) << "the desktop user's own";
    // Read access for the owner alone: the other user could not open the file directly, so getting
    // it through the server would be a gain in rights.
    fs::permissions(own_file, fs::perms::owner_read | fs::perms::owner_write);
    const std::string read = "/api/utils/file/read?path=" + own_file.string();

    // The log names each uid once, so a uid noted by an earlier test would leave no line to find
    // here.
    utils::local_peer::reset_logged();
    testing::internal::CaptureStdout();
    // A status of 0 means that the connection ended without any reply. Even ping, which needs no
    // login, is not answered.
    EXPECT_EQ(test::status_as_user(port_, "/_ping", test::NOBODY), 0);
    EXPECT_EQ(test::status_as_user(port_, read, test::NOBODY), 0);
    EXPECT_EQ(test::status_as_user(port_, "/api/authorized", test::NOBODY), 0);
    auto out = testing::internal::GetCapturedStdout();
    // One line for the uid, however many connections it makes.
    auto line = out.find("connection of uid 65534");
    EXPECT_NE(line, std::string::npos) << out;
    // Three connections were turned away above, and one line must stand for all of them.
    EXPECT_EQ(out.find("connection of uid 65534", line + 1), std::string::npos) << out;
    // The same client as the desktop user is served.
    EXPECT_EQ(test::status_as_user(port_, "/_ping", ::geteuid()), 200);
    EXPECT_EQ(test::status_as_user(port_, read, ::geteuid()), 200);

    // With login on, the token decides.
    enforce_login();
    // With login on, the other user is let in to make requests, and ping answers. Routes under
    // /api still need a token, which this client doesn't have.
    EXPECT_EQ(test::status_as_user(port_, "/_ping", test::NOBODY), 200);
    EXPECT_EQ(test::status_as_user(port_, "/api/authorized", test::NOBODY), 403);
    EXPECT_EQ(test::status_as_user(port_, read, test::NOBODY), 403);
    fs::remove(own_file);
}

TEST_F(ServerTest, CorsPreflightAnswersOnlyOurOrigins) {
    env_.set("TESVANI_SIDE_SERVE_BASE_URL", "http://192.168.1.20:10246;http://10.0.0.5:10246/");
    // The two headers a browser sends to ask whether a POST with these header names would be
    // allowed.
    const Headers ask{{"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type,authorization"}};
    for (std::string allowed : {origin(), std::string("tesvani://localhost")}) {
        SCOPED_TRACE(allowed);
        auto headers = ask;
        headers.emplace_back("Origin", allowed);
        auto reply = test::request(port_, "OPTIONS", "/api/upload/file", headers);
        EXPECT_EQ(reply.status, 200);
        // The reply names the asking origin and not a wildcard, and repeats the method and the
        // headers asked for. Credentials are not offered, even to the server's own origins.
        EXPECT_EQ(reply.header("access-control-allow-origin"), allowed);
        EXPECT_EQ(reply.header("access-control-allow-methods"), "POST");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type,authorization");
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
    }
    // A side server serves only the share page, which never calls this server: a page on its
    // LAN origin is as foreign here as any other.
    for (std::string foreign : {"https://evil.example", "http://127.0.0.1:1", "null", "http://10.0.0.5:10246"}) {  // NOLINT
        SCOPED_TRACE(foreign);
        auto headers = ask;
        headers.emplace_back("Origin", foreign);
        auto reply = test::request(port_, "OPTIONS", "/api/upload/file", headers);
        EXPECT_EQ(reply.status, 403);
        EXPECT_FALSE(reply.header("access-control-allow-origin"));
    }
    // An ordinary request gets the header too. Without it the browser would hide the reply from
    // the page even after a successful preflight.
    auto simple = test::request(port_, "GET", "/_ping", {{"Origin", origin()}});
    EXPECT_EQ(simple.status, 200);
    EXPECT_EQ(simple.header("access-control-allow-origin"), origin());
}

TEST_F(ServerTest, UploadStoresByContentHashInsideTheUploadFolder) {
    auto work = fs::temp_directory_path() / ("tesvani-upload-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    env_.set("TESVANI_WORK_DIR", work.string());

    // Builds a form with a text field before the file, so the route has to find the file by its
    // field name and not by its place. The file name goes in as given, which lets the cases try
    // path parts in it.
    auto form = [](std::string_view file_name, std::string_view content) {
        std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                std::string(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += std::string(content) + "\r\n--XyZ--\r\n";
        return body;
    };
    const Headers type{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    const std::string content = "#!/bin/sh\necho owned\n";
    // All uploads in this test have the same content, so they share this hash and differ only in
    // the extension.
    auto hash = utils::hash::quick_hash(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));

    struct Case {
        const char* file_name;
        std::string stored;
    };
    // The stored name is the hash plus what follows the last dot of the client's file name, as
    // long as that is short and plain. A name without a dot is used whole, so README becomes the
    // extension. An empty extension, one with a space, one of 17 letters, or a name ending in path
    // parts leaves the bare hash.
    const Case cases[] = {
        {"../../evil.sh", hash + ".sh"},
        {"..\\\\..\\\\x\\\\cat.jpg", hash + ".jpg"},
        {"archive.tar.gz", hash + ".gz"},
        {"README", hash + ".README"},
        {"bad.ext/../..", hash},
        {"photo.", hash},
        {"weird.a b", hash},
        {"long.abcdefghijklmnopq", hash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        auto reply = test::request(port_, "POST", "/api/upload/file", type, form(c.file_name, content));
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto body = body_of(reply);
        EXPECT_EQ(body["path"], "/upload/" + c.stored);
        EXPECT_EQ(body["url"], "http://127.0.0.1:" + std::to_string(port_) + "/upload/" + c.stored);
        std::ifstream stored(work / "upload" / c.stored, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), content);
    }
    // Nothing lands outside the upload folder.
    std::size_t outside = 0;
    // Walks the whole work folder, so a file that landed in a subfolder or beside the upload
    // folder is counted too.
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        if (entry.is_regular_file() && entry.path().parent_path() != work / "upload") ++outside;
    }
    EXPECT_EQ(outside, 0u);
    // Two steps up from the upload folder is the parent of the work folder, which the walk above
    // doesn't reach.
    EXPECT_FALSE(fs::exists(work.parent_path() / "evil.sh"));

    // A second upload of the same content leaves the stored file untouched.
    auto stored = work / "upload" / (hash + ".sh");
    // Set back by an hour so that a rewrite would show in the time. The value is then read back,
    // since the file system may store it more coarsely than the clock gives it.
    fs::last_write_time(stored, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(stored);
    EXPECT_EQ(test::request(port_, "POST", "/api/upload/file", type, form("again.sh", content)).status, 200);
    EXPECT_EQ(fs::last_write_time(stored), before);

    // The field is called File with a capital letter. Field names are compared exactly, so the
    // form counts as having no file.
    auto no_file = test::request(
        port_, "POST", "/api/upload/file", type,
        "--XyZ\r\nContent-Disposition: form-data; name=\"File\"; filename=\"a.jpg\"\r\n\r\nx\r\n--XyZ--\r\n");
    EXPECT_EQ(no_file.status, 500);
    EXPECT_EQ(no_file.body, R"({"message":"上传失败, file字段未找到","from":"server"})");

    // A form that breaks off and a body that is no form are the client's mistake and give 400. The
    // form above was well formed but lacked the field, which gives 500.
    auto broken = test::request(port_, "POST", "/api/upload/file", type, "--XyZ\r\nContent-Disp");
    EXPECT_EQ(broken.status, 400);
    auto not_multipart = test::request(port_, "POST", "/api/upload/file", {{"Content-Type", "text/plain"}}, "x");
    EXPECT_EQ(not_multipart.status, 400);
    fs::remove_all(work);
}

// A reply made from an error is one line: its request line with the error's message.
TEST_F(ServerTest, AnErrorReplyWritesOneLine) {
    testing::internal::CaptureStdout();
    const auto type = Headers{{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    // The same request as in the upload test, chosen because its reply is made from an error
    // inside the route.
    auto no_file = test::request(
        port_, "POST", "/api/upload/file", type,
        "--XyZ\r\nContent-Disposition: form-data; name=\"File\"; filename=\"a.jpg\"\r\n\r\nx\r\n--XyZ--\r\n");
    EXPECT_EQ(no_file.status, 500);
    auto out = testing::internal::GetCapturedStdout();
    const std::string message = "上传失败, file字段未找到";
    const auto first = out.find(message);
    ASSERT_NE(first, std::string::npos) << out;
    // A second hit would mean that the error was written once where it arose and again with the
    // request.
    EXPECT_EQ(out.find(message, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("POST /api/upload/file - status=500 Internal Server Error latency="), std::string::npos) << out;
    EXPECT_NE(out.find(" - response error: " + message), std::string::npos) << out;
}

TEST_F(ServerTest, RequestLogWritesFailuresWithoutTokens) {
    testing::internal::CaptureStdout();
    // Two values are to be hidden and one between them kept, which shows that masking works per
    // parameter and does not cut off the rest of the query.
    test::request(port_, "GET", "/nothing?authorization=s3cr3t&page=0&password=hunter2");
    test::request(port_, "GET", "/_ping");
    test::request(port_, "GET", "/api/app/upgradeable");
    test::Connection broken(port_);
    // A header line without a colon fails before there is a full request. The refusal must still
    // be logged, with its status.
    broken.send("GET /broken HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nno colon here\r\n\r\n");
    EXPECT_EQ(broken.read_reply().status, 400);
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("status=400 Bad Request"), std::string::npos) << out;
    EXPECT_NE(out.find("GET /nothing?authorization=******&page=0&password=****** - status=404 Not Found latency="),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    // Neither of these paths may appear at all: they would fill the log without saying anything
    // about a failure.
    EXPECT_EQ(out.find("/_ping"), std::string::npos);
    EXPECT_EQ(out.find("upgradeable"), std::string::npos);
}

TEST_F(ServerTest, WebsocketGreetsAndEchoes) {
    WsClient client(port_);
    ASSERT_EQ(client.reply.status, 101);
    EXPECT_EQ(client.read_text(), R"({"event":"auth","payload":{}})");

    // Ignored frames produce nothing and keep the connection open.
    client.send_text(R"({"event":"message"})");
    // Event names are compared with their case, so this frame is ignored like the one before it,
    // which has no payload. The frame further down is ignored because it is binary. Had any of
    // them drawn an answer, the first read in the loop would get it and fail.
    client.send_text(R"({"event":"Message","payload":1})");
    client.send_text("not json");
    client.send_frame(0x2, R"({"event":"message","payload":1})");

    // The payload must come back as it was sent. The object has b before a to show that its
    // members are not sorted on the way.
    for (std::string payload : {R"({"b":1,"a":[1,2]})", "[1,\"x\"]", "\"text\"", "12.5", "null"}) {
        SCOPED_TRACE(payload);
        client.send_text(R"({"event":"message","payload":)" + payload + "}");
        EXPECT_EQ(client.read_text(), R"({"event":"message-back","payload":)" + payload + "}");
    }
}

TEST_F(ServerTest, WebsocketChecksOriginAndTokenAtUpgrade) {
    WsClient foreign(port_, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.reply.status, 403);
    WsClient own(port_, {{"Origin", "tesvani://localhost"}});
    EXPECT_EQ(own.reply.status, 101);
    // A plain GET without the upgrade headers can't become a websocket and is refused as a bad
    // request.
    EXPECT_EQ(test::request(port_, "GET", "/ws").status, 400);

    enforce_login();
    WsClient anonymous(port_);
    EXPECT_EQ(anonymous.reply.status, 403);
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
    // Browsers can't add an Authorization header to a websocket, so the token travels in the
    // query.
    WsClient signed_in(port_, {}, 0, "/ws?authorization=" + token);
    EXPECT_EQ(signed_in.reply.status, 101);
}

// Waits until the hub lists `count` clients.
bool wait_for_clients(std::size_t count) {
    // The hub learns of connections on the server's threads, some time after the client sees its
    // reply. Polling up to a deadline avoids both a fixed pause and an endless wait.
    auto until = std::chrono::steady_clock::now() + test::DEADLINE;
    while (ws::client_count() != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(ServerTest, BroadcastReachesEveryClientAndASlowOneNeverBlocksThem) {
    // The hub serves the whole process, so clients of earlier tests may still be listed and would
    // spoil the counts below.
    ws::remove_closed();
    ASSERT_TRUE(wait_for_clients(0));
    WsClient fast(port_);
    ASSERT_EQ(fast.read_text(), R"({"event":"auth","payload":{}})");
    // A small receive buffer on this side fills early, so the unread events pile up at the server
    // sooner.
    WsClient slow(port_, {}, 4096);
    ASSERT_EQ(slow.reply.status, 101);
    // Both must be listed before the first event goes out: an event reaches only clients that are
    // already there, and the reader counts from 0.
    ASSERT_TRUE(wait_for_clients(2));

    // Many more events than the queue holds, with payloads large enough to fill every socket
    // buffer of the client that never reads. The fast client keeps up batch by batch.
    const std::string filler(4096, 'x');
    constexpr int total = 12000;
    constexpr int batch = 500;
    std::atomic<int> received{0};
    std::promise<bool> in_order;
    // Reads on its own thread while the sender runs, or the fast client would fall behind as well.
    // It checks that each number follows the last, so a dropped, doubled or swapped event is
    // noticed, and stops at the first missing frame.
    std::thread reader([&] {
        bool ordered = true;
        for (int i = 0; i < total; ++i) {
            auto frame = fast.read_text();
            if (!frame) {
                ordered = false;
                break;
            }
            auto parsed = nlohmann::json::parse(*frame);
            ordered = ordered && parsed["event"] == "tick" && parsed["payload"]["n"] == i;
            received = i + 1;
        }
        in_order.set_value(ordered);
    });
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 0; i < total; ++i) {
            ws::Event::send("tick", nlohmann::json{{"n", i}, {"filler", filler}});
            // Holds the sender to at most two batches ahead of the fast client. After event 1000
            // it waits until 500 have been read, then sends 500 more. The slow client is not
            // asked, so it alone falls behind.
            if ((i + 1) % batch == 0) {
                while (received < i + 1 - batch) std::this_thread::yield();
            }
        }
    });
    // A send that waited for the slow client would never finish, and this is where that would
    // show.
    ASSERT_EQ(sender.wait_for(test::DEADLINE), std::future_status::ready);
    auto ordered = in_order.get_future();
    ASSERT_EQ(ordered.wait_for(test::DEADLINE), std::future_status::ready);
    reader.join();
    EXPECT_TRUE(ordered.get());
    EXPECT_EQ(received, total);

    // The slow client fell more than a queue behind: it was disconnected, the fast one remains.
    EXPECT_TRUE(wait_for_clients(1));
    // Reads what was already on its way when the server cut the connection. The loop ends at the
    // close, and fewer frames than were sent proves that the rest was not kept for it.
    int slow_frames = 0;
    while (slow.read_text()) ++slow_frames;
    EXPECT_LT(slow_frames, total);
}

TEST_F(ServerTest, OversizedHeadsAndTrailersAreRefusedAndServingGoesOn) {
    // Starts a head with its request line and Host and leaves it open. What is passed in must
    // bring the remaining fields and the blank line that ends them.
    auto head = [this](std::string_view extra) {
        return "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
               std::string(extra);
    };
    std::string many_fields;
    for (int i = 0; i < 20'000; ++i) many_fields += "X-" + std::to_string(i) + ": y\r\n";
    struct Case {
        const char* name;
        std::string request;
    };
    // Trailers come after the body and are read by another step than the head, so both are tried,
    // each with one huge field and with many small ones. All must give the same status.
    const Case cases[] = {
        {"one trailer field of 65,535 bytes",
         head("Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: ") + std::string(65'535, 'v') + "\r\n\r\n"},
        {"one trailer field of 1 MiB",
         head("Transfer-Encoding: chunked\r\n\r\n0\r\nX: ") + std::string(1 << 20, 'v') + "\r\n\r\n"},
        {"many trailer fields", head("Transfer-Encoding: chunked\r\n\r\n0\r\n") + many_fields + "\r\n"},
        {"one header field of 70,000 bytes", head("X: " + std::string(70'000, 'v') + "\r\n\r\n")},
        {"many header fields", head(many_fields + "\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Connection connection(port_);
        // Sending can fail halfway through, since the server need not read the rest once it has
        // refused. The reply is still there to be read.
        try {
            connection.send(c.request);
        } catch (const std::runtime_error&) {
            // The server may close before the rest arrives; the reply was written before that.
        }
        auto reply = connection.read_reply();
        EXPECT_EQ(reply.status, 431);
        EXPECT_EQ(test::request(port_, "GET", "/_ping").status, 200);
    }
    // A trailer within bounds is read as before: the body reaches the route, which refuses it
    // for its missing content type.
    test::Connection fine(port_);
    // The single body byte is no valid login, but the content type is checked first, so 415 shows
    // that body and trailer were both read to the end.
    fine.send(head("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n"));
    EXPECT_EQ(fine.read_reply().status, 415);
}

TEST_F(ServerTest, DeepWebsocketMessageLeavesTheServerRunning) {
    WsClient client(port_);
    ASSERT_EQ(client.read_text(), R"({"event":"auth","payload":{}})");
    // The nesting is 60,000 deep, enough to exhaust the stack of a parser that calls itself for
    // each level. The message is dropped like any text that can't be read, and the answer to the
    // next one shows that the connection is still open.
    client.send_text(R"({"event":"message","payload":)" + std::string(60'000, '[') +
                     std::string(60'000, ']') + "}");
    client.send_text(R"({"event":"message","payload":1})");
    EXPECT_EQ(client.read_text(), R"({"event":"message-back","payload":1})");
}

TEST_F(ServerTest, RequestsRefusedOnTheirHeadAreAnsweredBeforeTheBody) {
    enforce_login();
    auto token = body_of(login(R"({"username":"alice","password":"wonderland"})"))["token"].get<std::string>();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    // Each announces a body of 250 MiB and sends none of it.
    const std::string big = "Content-Length: 262144000\r\n";
    // The rows also fix the order of checks. A missing or foreign Host is refused first, an
    // unknown route is 404 without a token, and a known path asks for the token before it tells
    // which methods it has. A client asking to continue must get the refusal itself and not a 100.
    const Case cases[] = {
        {"upload without a token", "POST /api/upload/file HTTP/1.1\r\n" + host + big, 403},
        {"upload without a token, asking to continue",
         "POST /api/upload/file HTTP/1.1\r\n" + host + big + "Expect: 100-continue\r\n", 403},
        {"unknown route", "POST /api/nothing HTTP/1.1\r\n" + host + big, 404},
        {"unbuilt method of an image path without a token", "POST /api/images/5 HTTP/1.1\r\n" + host + big, 403},
        {"unbuilt method of an image path with a token",
         "POST /api/images/5 HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n" + big, 405},
        {"foreign host", "POST /login HTTP/1.1\r\nHost: evil.example\r\n" + big, 403},
        {"no host", "POST /login HTTP/1.1\r\n" + big, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Connection connection(port_);
        // Adds the blank line that ends the head. Nothing follows it, so a server that waited for
        // the body would never answer.
        connection.send(c.head + "\r\n");
        auto reply = connection.read_reply();
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET,HEAD,PUT,DELETE,PATCH");
        }
        // The unread body cannot be skipped: the connection ends.
        EXPECT_EQ(reply.header("connection"), "close");
    }
}

TEST_F(ServerTest, HostIsRequiredFromHttp11On) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // A missing Host is a malformed request from version 1.1 on and gives 400, while an empty one
    // is present but names no address of this server and gives 403. Version 1.0 doesn't require
    // the header.
    const Case cases[] = {
        {"HTTP/1.1 without Host", "GET /_ping HTTP/1.1\r\n\r\n", 400},
        {"HTTP/1.1 with an empty Host", "GET /_ping HTTP/1.1\r\nHost:\r\n\r\n", 403},
        {"HTTP/1.0 without Host", "GET /_ping HTTP/1.0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Connection connection(port_);
        connection.send(c.request);
        EXPECT_EQ(connection.read_reply().status, c.status);
    }
}

TEST_F(ServerTest, UploadBodyIsKeptOnDiskAndStoredWhole) {
    auto work = fs::temp_directory_path() / ("tesvani-spool-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    env_.set("TESVANI_WORK_DIR", work.string());
    std::string content(8 << 20, '\0');
    // The values repeat every 251 bytes, which does not divide the 1 MiB pieces. A lost, doubled
    // or swapped piece therefore changes the content and can't go unnoticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                       content + "\r\n--B--\r\n";
    // Sent in chunks, as browsers send large forms.
    test::Connection c(port_);
    c.send("POST /api/upload/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Eight pieces of 1 MiB and a short last one, each with its size in hexadecimal before it. The
    // part boundaries of the form don't line up with the chunks, so the reader has to join them.
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        auto piece = body.substr(at, 1 << 20);
        c.send(fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n");
    }
    c.send("0\r\n\r\n");
    auto reply = c.read_reply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The leading slash is dropped, because appending an absolute path would replace the work
    // folder and not extend it.
    auto stored = work / body_of(reply)["path"].get<std::string>().substr(1);
    std::ifstream in(stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    // Nothing but the stored file is left in the folder.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work / "upload")) ++files;
    // The body was kept in a file while it arrived. One file in the folder means that no such
    // working copy was left behind.
    EXPECT_EQ(files, 1u);
    fs::remove_all(work);
}

// A full disk while the body is kept: the client gets an answer with the reason, not a closed
// connection. A small file system of its own stands for the full disk.
TEST_F(ServerTest, UploadOnAFullDiskIsAnsweredWithTheReason) {
    auto work = fs::temp_directory_path() / ("tesvani-full-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // Mounting needs rights that an ordinary user lacks, so the test is skipped without them. The
    // folder then holds 256 KiB at most.
    if (::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=256k") != 0) {
        fs::remove_all(work);
        GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    }
    env_.set("TESVANI_WORK_DIR", work.string());
    // The content is 2 MiB, eight times what the file system holds, so the space runs out while
    // the body is still arriving.
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
                       std::string(2 << 20, 'x') + "\r\n--B--\r\n";
    test::Connection c(port_);
    c.send(fmt::format("POST /api/upload/file HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: multipart/form-data; "
                       "boundary=B\r\nContent-Length: {}\r\n\r\n",
                       port_, body.size()));
    try {
        c.send(body);
    } catch (const std::exception&) {
        // The server may answer and close before all of it is sent.
    }
    auto reply = c.read_reply();
    ::umount2(work.c_str(), MNT_DETACH);
    // Comes after the unmount, so it removes the empty mount point. The unmount is a lazy one,
    // which works even while the server still has a file open there.
    fs::remove_all(work);
    // Either status will do, as the space may run out at different steps. What matters is that the
    // text names the cause.
    EXPECT_TRUE(reply.status == 507 || reply.status == 500) << reply.status;
    EXPECT_NE(reply.body.find("space"), std::string::npos) << reply.body;
}

// A keep-alive request answered on `c`, so that the connection then waits for its next one.
void ping_on(test::Connection& c, std::uint16_t port) {
    // No Connection header is sent: in HTTP/1.1 the connection then stays open after the reply.
    c.send("GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    ASSERT_EQ(c.read_reply().status, 200);
}

TEST(ServerLimits, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    ServerOptions options;
    options.port = 0;
    options.io_threads = 1;  // one executor: the eviction runs before the next connection
    options.handler_threads = 2;
    options.max_connections = 4;
    auto started = Server::start(options);
    ASSERT_TRUE(started) << started.error().describe();
    auto port = (*started)->port();

    std::vector<std::unique_ptr<test::Connection>> idle;
    // Each connection finishes one request before the next is opened, so the order in which they
    // began to wait is the order in the list.
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<test::Connection>(port));
        ping_on(*idle.back(), port);
    }
    // The fifth connection is one over the cap. It must be served and not refused, at the cost of
    // an idle one.
    EXPECT_EQ(test::request(port, "GET", "/_ping").status, 200);
    // The first one waited longest: it was closed; the others still serve.
    idle[0]->send("GET /_ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    // Reading throws because the server has closed this connection, so no reply can arrive.
    EXPECT_THROW(idle[0]->read_reply(), std::runtime_error);
    for (std::size_t i = 1; i < idle.size(); ++i) ping_on(*idle[i], port);
}

TEST(ServerThreads, DefaultPoolsAreSizedByTheProcessorsTheProgramMayUse) {
    struct Case {
        std::size_t cpus;
        std::size_t handler_threads;
        std::size_t io_threads;
    };
    // For 6 and 10 processors the handler threads are twice as many, 12 and 20. For 1 that would
    // be 2, and the row expects 8, so small machines still get a usable pool. The io threads grow
    // more slowly, from 2 to 4.
    for (const auto& c : {Case{1, 8, 2}, Case{6, 12, 3}, Case{10, 20, 4}}) {
        SCOPED_TRACE(c.cpus);
        // Must come before the start, because the server sizes its pools by the processors allowed
        // at that moment. The limit ends with each round of the loop.
        tesvani::test::ScopedAffinity narrow(c.cpus);
        if (!narrow.applied()) continue;  // fewer processors allowed here
        ServerOptions options;
        options.port = 0;
        auto started = Server::start(options);
        ASSERT_TRUE(started) << started.error().describe();
        EXPECT_EQ((*started)->handler_threads(), c.handler_threads);
        EXPECT_EQ((*started)->io_threads(), c.io_threads);
    }
}

}  // namespace
}  // namespace tesvani::server
