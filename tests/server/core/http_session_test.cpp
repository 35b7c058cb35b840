#include "server/server.h"

#include "server/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::server {
namespace {

// A body of `size` bytes whose every byte depends on its place and the size, so that a reply
// cut short, sent twice over or mixed with another shows in its text.
std::string pattern(std::size_t size) {
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    return out;
}

// A blocking route's reply is made and sent on the handler thread as far as the socket takes it,
// and the session sends the rest. Replies larger than the socket's buffers, to clients that
// pipeline their requests and read only afterwards, on several connections at once, arrive
// whole and in order.
TEST(ServerCoreHttpSession, PipelinedBlockingRepliesArriveWholeAndInOrder) {
    struct Case {
        std::string_view method;
        std::size_t size;
    };
    constexpr Case CASES[] = {{"GET", 10},        {"GET", 4 << 20}, {"HEAD", 4 << 20},
                              {"GET", 0},         {"GET", 300'000}, {"HEAD", 10},
                              {"GET", 1},         {"GET", 2 << 20}};
    constexpr std::size_t CASE_COUNT = std::size(CASES);
    constexpr std::size_t CONNECTIONS = 6;

    ServerOptions options;
    options.port = 0;
    options.io_threads = 2;
    options.handler_threads = 2;
    options.router = [] {
        Router router;
        router.get("/size/:n", [](Request& request) -> error::HandlerResult {
            return Reply::text(pattern(std::stoul(request.params.at("n"))));
        });
        return router;
    };
    auto started = Server::start(options);
    ASSERT_TRUE(started) << started.error().describe();
    const auto port = (*started)->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);

    std::vector<std::unique_ptr<test::Connection>> clients;
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
        clients.push_back(std::make_unique<test::Connection>(port, 4096));
        std::string burst;
        for (std::size_t i = 0; i < CASE_COUNT; ++i) {
            const auto& one = CASES[(i + c) % CASE_COUNT];
            burst += std::string(one.method) + " /size/" + std::to_string(one.size) +
                     " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        }
        clients.back()->send(burst);
    }
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
        for (std::size_t i = 0; i < CASE_COUNT; ++i) {
            const auto& one = CASES[(i + c) % CASE_COUNT];
            SCOPED_TRACE(testing::Message() << "connection " << c << ", " << one.method << " of "
                                            << one.size << " bytes");
            const bool head = one.method == "HEAD";
            auto reply = clients[c]->read_reply(head);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.header("content-length"), std::to_string(one.size));
            EXPECT_TRUE(reply.body == (head ? std::string() : pattern(one.size)))
                << "body of " << reply.body.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace tesvani::server
