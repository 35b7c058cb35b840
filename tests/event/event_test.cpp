/*
 * Checks which listeners an event reaches and in what order. A Recorder takes the websocket side
 * and appends to a log; the second test also lets the webview receiver append to that log, so one
 * list shows the interleaving. Both tests reset the native bridge first, because its channel is
 * state shared by the whole process.
 */
#include "event/event.h"

#include "native_bridge/event.h"
#include "utils/log_setup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tesvani;
namespace fs = std::filesystem;

namespace {

struct Recorder {
    std::vector<std::string> log;
    Recorder() {
        event::set_websocket_sink([this](std::string_view name, const nlohmann::ordered_json& payload) {
            log.push_back("ws " + std::string(name) + " " + payload.dump());
        });
    }
    // The sink holds a pointer to this object, so it must be taken out before the log is
    // destroyed.
    ~Recorder() { event::set_websocket_sink(nullptr); }
};

}  // namespace

TEST(Event, BeforeTheChannelOnlyWebsocketsGetIt) {
    native_bridge::event::reset();
    fs::path dir = fs::temp_directory_path() / ("tesvani_event_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ASSERT_TRUE(utils::log::install_file(dir.string()));
    Recorder recorder;

    event::send("tagging", nlohmann::json::array({1, 3}));
    event::publish("watch", nullptr);

    EXPECT_EQ(recorder.log, (std::vector<std::string>{"ws tagging [1,3]", "ws watch null"}));
    std::ifstream in(dir / "tesvani.log");
    std::stringstream text;
    text << in.rdbuf();
    // Without a window (no display) no event is for the webview: nothing to report per event.
    EXPECT_EQ(text.str().find("native event error"), std::string::npos) << text.str();
    fs::remove_all(dir);
}

TEST(Event, WebsocketFirstThenWebview) {
    native_bridge::event::reset();
    // Declared before the receiver, whose callback writes into the log, so that it is destroyed
    // after it.
    Recorder recorder;
    auto receiver = native_bridge::event::init();
    ASSERT_TRUE(receiver);
    receiver->set_notify([&] {
        auto event = receiver->try_recv();
        ASSERT_TRUE(event);
        recorder.log.push_back("webview " + event->name + " " + event->payload);
    });

    // Keys keep the order the sender gave them.
    nlohmann::ordered_json common;
    // A plain nlohmann::json would sort the keys to name, progress, status, and the expected text
    // below would not match.
    common["name"] = "n";
    common["status"] = 1;
    common["progress"] = {0, 0};
    event::send("common", common);
    event::send("extract", nlohmann::json{{"alive", true}});
    event::send("common");
    event::publish("watch", nlohmann::json::array({1, 2}));
    // Expected at the webview alone, like embedded below; the names before it reach both sides.
    event::send("database_reset");
    event::publish("embedded", nullptr);

    EXPECT_EQ(recorder.log, (std::vector<std::string>{
                                R"(ws common {"name":"n","status":1,"progress":[0,0]})",
                                R"(webview common {"name":"n","status":1,"progress":[0,0]})",
                                "ws extract {\"alive\":true}", "webview extract {\"alive\":true}",
                                "ws common null", "webview common null",
                                "ws watch [1,2]", "webview watch [1,2]",
                                "webview database_reset null",
                                "webview embedded null"}));
}
