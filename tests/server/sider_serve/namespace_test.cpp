#include "server/sider_serve/net.h"
#include "server/sider_serve/run.h"
#include "server/sider_serve/serve.h"

#include "database/items/kv.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_database.h"
#include "support/temp_dir.h"
#include "utils/dir.h"
#include "utils/env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

// The side servers on real addresses: the test runs itself again in a private network namespace
// whose default route leads through a veth interface with 192.0.2.10/24 (public, as far as the
// side server can tell) and 10.9.0.10/24 (private).
namespace tesvani::server::sider_serve {
namespace {

constexpr std::string_view INSIDE = "TESVANI_TEST_IN_NAMESPACE";
constexpr const char* SETUP =
    "ip link add veth0 type veth peer name veth1 && ip link set lo up && ip link set veth1 up && "
    "ip addr add 192.0.2.10/24 dev veth0 && ip addr add 10.9.0.10/24 dev veth0 && ip link set veth0 up && "
    "ip route add default via 192.0.2.1 dev veth0 && exec \"$0\" --gtest_filter=\"SideServerInNamespace.*\"";

// One request to 192.0.2.10:10246; the status, or 0 when nothing answers.
int status_of(const std::string& host_header, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serve::PORT);
    ::inet_pton(AF_INET, "192.0.2.10", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host_header + "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (reply.size() < 12 && ::poll(&wait, 1, 60'000) > 0) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// A connection from `source` to 192.0.2.10:10246 with one POST of a JSON body sent on it; -1 when
// it cannot connect.
int post_from(const char* source, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serve::PORT);
    ::inet_pton(AF_INET, "192.0.2.10", &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 192.0.2.10:10246\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// The whole reply on `fd` (closed then); empty when none came within a minute.
std::string reply_of(int fd) {
    std::string reply;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, 60'000) > 0) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

TEST(SideServerInNamespace, ServesAndPublishesTheLanAddress) {
    if (!utils::env::get(INSIDE)) GTEST_SKIP() << "runs inside the namespace only";
    EXPECT_EQ(net::get_net(net::Reach::Private), std::vector<std::string>{"10.9.0.10"});
    tesvani::test::TempDatabase db;
    const std::vector<std::string> public_address = {"192.0.2.10"};
    auto servers = launch(public_address, serve::PORT, db.url(false));
    ASSERT_EQ(servers.servers.size(), 1U);
    EXPECT_EQ(utils::env::get("TESVANI_SIDE_SERVE_BASE_URL"), "http://192.0.2.10:10246");
    EXPECT_EQ(status_of("192.0.2.10:10246", "/"), 200);
    EXPECT_EQ(status_of("192.0.2.10:10246", "/endpoint/utils/authorized"), 200);
    EXPECT_EQ(status_of("192.0.2.10:10246", "/assets/missing.js"), 404);
    EXPECT_EQ(status_of("127.0.0.1:10246", "/"), 403);
    EXPECT_EQ(status_of("evil.example:10246", "/_ping"), 403);
    // The port is taken now: a second launcher publishes nothing.
    auto again = launch(public_address, serve::PORT, db.url(false));
    EXPECT_TRUE(again.servers.empty());
    EXPECT_EQ(utils::env::get("TESVANI_SIDE_SERVE_BASE_URL"), "");
}

// A laptop with a public address shares its albums there only when the settings say so.
TEST(SideServerInNamespace, PublicAddressesOnlyWhenTheSettingsSaySo) {
    if (!utils::env::get(INSIDE)) GTEST_SKIP() << "runs inside the namespace only";
    tesvani::test::TempDatabase db;
    tesvani::test::ScopedEnv url("TESVANI_DATABASE_URL", db.url(true));
    struct Case {
        std::optional<std::string> stored;
        std::string published;
    } cases[] = {
        {std::nullopt, "http://10.9.0.10:10246"},
        {R"({"auto_update": true})", "http://10.9.0.10:10246"},
        {R"({"share_on_public_addresses": false})", "http://10.9.0.10:10246"},
        {R"({"share_on_public_addresses": "yes"})", "http://10.9.0.10:10246"},
        {R"({"share_on_public_addresses": true})", "http://192.0.2.10:10246;http://10.9.0.10:10246"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("no settings"));
        if (c.stored) {
            auto value = database::entity::Json::of(nlohmann::json::parse(*c.stored));
            ASSERT_TRUE(database::items::kv::KV::upsert({"config", value, 0}, db.connection()));
        }
        auto servers = run();
        EXPECT_EQ(utils::env::get("TESVANI_SIDE_SERVE_BASE_URL"), c.published);
        EXPECT_EQ(status_of("192.0.2.10:10246", "/_ping") != 0, c.published.find("192.0.2.10") != std::string::npos);
    }
}

// A LAN visitor who asks for a long export and leaves stops it: the album's export slot is free
// again for the next caller, and nothing of the export is left in the temporary folder.
TEST(SideServerInNamespace, AnExportWhoseCallerLeftStops) {
    if (!utils::env::get(INSIDE)) GTEST_SKIP() << "runs inside the namespace only";
    tesvani::test::init_images();
    tesvani::test::TempDatabase db;
    tesvani::test::TempDir work;
    tesvani::test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    ASSERT_TRUE(db.connection().execute(
        "INSERT INTO virtual_directories (name, parent_id, share, password, created_at) VALUES ('open', 0, "
        "'open-key', NULL, '2024-01-01T00:00:00Z')"));
    const auto photo = tesvani::test::encode(tesvani::test::gradient(600, 600, image_ops::PixelLayout::Rgb8), ".jpg");
    for (int i = 0; i < 8; ++i) {
        const auto path = work.write("p" + std::to_string(i) + ".jpg", photo).string();
        ASSERT_TRUE(db.connection().execute(
            "INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) SELECT id, ?, ?, ?, "
            "'2024-01-01T00:00:00Z' FROM virtual_directories WHERE share = 'open-key'",
            {"p" + std::to_string(i) + ".jpg", path, "h" + std::to_string(i)}));
    }
    const std::vector<std::string> address = {"192.0.2.10"};
    auto servers = launch(address, serve::PORT, db.url(false));
    ASSERT_EQ(servers.servers.size(), 1U);
    const std::string route = "/endpoint/album/open-key/export";
    // The status of a whole reply; a 200's archive is noted as answered.
    std::set<std::string> answered;
    const auto status_of_reply = [&](const std::string& reply) {
        if (reply.size() < 12) return 0;
        const auto status = std::stoi(reply.substr(9, 3));
        if (status == 200) {
            const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
            answered.insert(std::filesystem::path(body.at("path").get<std::string>()).filename().string());
        }
        return status;
    };
    // Lossless WebP of 8 pictures of 2400 x 2400: many seconds of encoding.
    const auto ask_long = [&] {
        return post_from("192.0.2.10", route,
                         R"({"id":[],"all":true,"size":{"width":2400,"height":2400},"mode":"fill","format":"webp"})");
    };
    int leaving = ask_long();
    ASSERT_GE(leaving, 0);
    // Another caller's export of nothing: 429 while the long one holds the album's slot.
    const auto other = [&] { return status_of_reply(reply_of(post_from("10.9.0.10", route, R"({"id":[-1]})"))); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (other() != 429 && std::chrono::steady_clock::now() < deadline) {
        // On a busy machine the other caller can take the slot before the long export is read, which
        // is then refused: it is asked for again.
        pollfd ended{leaving, POLLIN, 0};
        if (::poll(&ended, 1, 0) > 0) {
            status_of_reply(reply_of(leaving));
            leaving = ask_long();
            ASSERT_GE(leaving, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the long export never ran";
    ::close(leaving);
    int status = 0;
    while ((status = other()) == 429 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(180)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(utils::dir::cache("./temp"))) {
        const auto name = entry.path().filename().string();
        if (!answered.contains(name)) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << "left by the export whose caller went: " << left.front();
}

TEST(SideServerNamespace, RunsInAPrivateNetwork) {
    if (utils::env::get(INSIDE)) GTEST_SKIP();
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
    tesvani::test::ScopedEnv inside(INSIDE, "1");
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command = std::string("unshare -rn sh -c '") + SETUP + "' " + self;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tesvani::server::sider_serve
