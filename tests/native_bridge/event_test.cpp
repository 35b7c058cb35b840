/*
 * Takes the event channel through its life in one fixed order: sending fails before init, a second
 * init is refused, queued events arrive in order, and sending fails again once the receiver is
 * gone.
 */
#include "native_bridge/event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace tesvani;
namespace bridge = tesvani::native_bridge::event;

TEST(NativeBridgeEvent, ChannelLifecycle) {
    // The channel is process-wide: this case starts from none and leaves none behind.
    bridge::reset();
    EXPECT_FALSE(bridge::is_initialized());
    auto early = bridge::send(bridge::Event{"common"});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "Channel not initialized");

    auto receiver = bridge::init();
    ASSERT_TRUE(receiver);
    auto second = bridge::init();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Failed to initialize channel");

    // Still the first channel; order is kept across threads' queue order.
    ASSERT_TRUE(bridge::send(bridge::Event{"a"}.set_payload(nlohmann::json{{"k", 1}})));
    // The join ensures that b is queued after a and before the reads below, which do not wait.
    std::thread([] { ASSERT_TRUE(bridge::send(bridge::Event{"b"})); }).join();
    auto a = receiver->try_recv();
    auto b = receiver->try_recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(a->payload, "{\"k\":1}");
    EXPECT_EQ(b->name, "b");
    // An event without a payload carries the JSON text null, not an empty string.
    EXPECT_EQ(b->payload, "null");
    EXPECT_FALSE(receiver->try_recv());

    { auto gone = std::move(*receiver); }
    // The receiver was moved into the inner scope and destroyed there, so the channel exists but
    // nobody can receive. Only the start of the message is fixed.
    auto late = bridge::send(bridge::Event{"c"});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message().rfind("Send error: ", 0), 0u);
    bridge::reset();
}
