/*
 * Checks how the WebSocket hub answers one incoming text and how a sent event reaches the
 * registered clients. A client is a shared ClientQueue that update_sender registers, Event::send
 * fills and drain empties. The tests share one process-wide client list, so those that count
 * clients first call remove_closed and then work from a baseline or from zero.
 */
#include "server/ws/hub.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>

namespace tesvani::server::ws {
namespace {

TEST(ServerWsHub, AnswersOnlyMessageEvents) {
    struct Case {
        std::string text;
        std::optional<std::string> reply;
    };
    // Key order has to survive the echo: z stays ahead of a, which a key-sorting parse and dump
    // would swap. A payload of null is answered, a missing payload is not. 127 nested arrays still
    // come back.
    const Case cases[] = {
        {R"({"event":"message","payload":{"z":1,"a":2}})", R"({"event":"message-back","payload":{"z":1,"a":2}})"},
        {R"({"payload":null,"event":"message","other":1})", R"({"event":"message-back","payload":null})"},
        {R"({"event":"message"})", std::nullopt},
        {R"({"event":"MESSAGE","payload":1})", std::nullopt},
        {R"({"event":1,"payload":1})", std::nullopt},
        {R"(["message",1])", std::nullopt},
        {"", std::nullopt},
        // Too deep to echo: the writer walks the payload recursively.
        {R"({"event":"message","payload":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}",
         std::nullopt},
        {R"({"event":"message","payload":)" + std::string(127, '[') + std::string(127, ']') + "}",
         R"({"event":"message-back","payload":)" + std::string(127, '[') + std::string(127, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(answer(c.text), c.reply);
    }
    EXPECT_EQ(greeting(), R"({"event":"auth","payload":{}})");
    EXPECT_EQ((Event{"x", "[1]"}).to_message(), R"({"event":"x","payload":[1]})");
}

TEST(ServerWsHub, FullQueueDisconnectsOnlyThatClient) {
    remove_closed();
    auto before = client_count();
    std::atomic<int> slow_wakes{0};
    auto slow = std::make_shared<ClientQueue>([&] { ++slow_wakes; });
    auto fast = std::make_shared<ClientQueue>(nullptr);
    update_sender(slow);
    update_sender(fast);
    EXPECT_EQ(client_count(), before + 2);

    // Nothing drains slow, so these events fill it exactly to CAPACITY, while fast never holds
    // more than one.
    for (std::size_t i = 0; i < ClientQueue::CAPACITY; ++i) {
        Event::send("tick", nlohmann::json(i));
        fast->drain();
    }
    EXPECT_FALSE(slow->is_closed());
    // The overflow closes slow and discards its whole backlog, so a client that falls behind sees
    // a disconnect and not a gap.
    Event::send("tick", nlohmann::json("one too many"));
    EXPECT_TRUE(slow->is_closed());
    EXPECT_TRUE(slow->drain().empty());
    EXPECT_EQ(slow->push(std::make_shared<const std::string>("x")), ClientQueue::Push::Closed);
    EXPECT_EQ(client_count(), before + 1);

    auto frames = fast->drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(*frames[0], R"({"event":"tick","payload":"one too many"})");
    // Each of the CAPACITY accepted events wakes the client, and the overflow wakes it once more;
    // the push after closing adds nothing.
    EXPECT_EQ(slow_wakes, static_cast<int>(ClientQueue::CAPACITY) + 1);
    fast->close();
    remove_closed();
    EXPECT_EQ(client_count(), before);
}

// A pass sends an event per file: with nobody listening that is said once, and once more only
// after a client came and went.
TEST(ServerWsHub, NoClientIsLoggedOncePerAbsence) {
    remove_closed();
    ASSERT_EQ(client_count(), 0u);
    const auto lines = [](const std::string& text) {
        std::size_t n = 0;
        for (auto at = text.find("No active WebSocket connections"); at != std::string::npos;
             at = text.find("No active WebSocket connections", at + 1))
            ++n;
        return n;
    };
    for (const int events : {5, 3}) {
        auto visitor = std::make_shared<ClientQueue>(nullptr);
        update_sender(visitor);
        visitor->close();
        remove_closed();
        // Capture starts after the visitor has gone, so output from registering or removing it is
        // not counted.
        testing::internal::CaptureStdout();
        for (int i = 0; i < events; ++i) Event::send("extract", nlohmann::json(i));
        std::fflush(stdout);
        EXPECT_EQ(lines(testing::internal::GetCapturedStdout()), 1u) << events << " events";
    }
}

}  // namespace
}  // namespace tesvani::server::ws
