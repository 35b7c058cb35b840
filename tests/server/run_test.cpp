/*
 * Checks how the server starts and stops: reading its settings from the environment, finding a
 * port, opening the database, publishing its address and running the start-up hooks. Tests that
 * call run() do so on a second thread, since it returns only after a stop request or a failed
 * start, and watch TESVANI_SERVER_ADDRESS from the first. Environment variables and the open
 * database are shared by the whole process, so the tests remove and close them again when they
 * finish.
 */
#include "server/server.h"

#include "database/database.h"
#include "server/init.h"
#include "utils/env.h"

#include "client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace tesvani::server {
namespace {

namespace fs = std::filesystem;

TEST(ServerRun, PortSettingFallsBackToTheDefault) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    };
    // One leading plus is accepted, and 0 is kept as a valid value that leaves the choice to the
    // system. Anything that is not wholly a number from 0 to 65535 gives the default: 65536 is one
    // too many, and a space or a trailing letter spoils the value.
    const Case cases[] = {
        {std::nullopt, 10240}, {"+8080", 8080}, {"8080", 8080}, {"65535", 65535}, {"0", 0},
        {"65536", 10240},      {"-1", 10240},   {"80a", 10240}, {" 80", 10240},   {"", 10240},
        {"+", 10240},          {"++80", 10240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(parse_port(c.value), c.port);
    }
}

TEST(ServerRun, BooleanVariables) {
    struct Case {
        std::optional<std::string> value;
        bool flag;
    };
    // Unset, empty, 0, and the words no and false in whatever case count as off. Every other text
    // in the table counts as on, so "anything" is true.
    const Case cases[] = {{std::nullopt, false}, {"", false},    {"0", false},   {"no", false},
                          {"False", false},      {"NO", false},  {"TRUE", true}, {"1", true},
                          {"yes", true},         {"anything", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value) {
            utils::env::set("TESVANI_TEST_FLAG", *c.value);
        } else {
            utils::env::remove("TESVANI_TEST_FLAG");
        }
        EXPECT_EQ(env_flag("TESVANI_TEST_FLAG"), c.flag);
    }
    utils::env::remove("TESVANI_TEST_FLAG");
}

TEST(ServerRun, TakesTheNextPortWhenThePreferredOneIsBusy) {
    ServerOptions options;
    options.port = 0;
    auto first = Server::start(options);
    ASSERT_TRUE(first) << first.error().describe();
    // Asking for the port the first server holds makes the conflict certain, without relying on a
    // fixed number being free on the machine. The second server must then settle on a higher one.
    options.port = (*first)->port();
    auto second = Server::start(options);
    ASSERT_TRUE(second) << second.error().describe();
    EXPECT_GT((*second)->port(), (*first)->port());
    EXPECT_EQ(test::request((*second)->port(), "GET", "/_ping", {{"Host", "127.0.0.1:" + std::to_string((*second)->port())}}).status, 200);

    options.next_free_port = false;
    EXPECT_TRUE(Server::start(options).has_error());
}

TEST(ServerRun, StartsOnTheDatabaseAndPublishesItsAddress) {
    auto folder = fs::temp_directory_path() / ("tesvani-run-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    utils::env::set("TESVANI_DATABASE_URL", "sqlite://" + (folder / "library.db").string());
    utils::env::set("TESVANI_SERVER_PORT", "0");
    // A value left from an earlier run would end the wait below at once, with the address of a
    // server that is gone.
    utils::env::remove("TESVANI_SERVER_ADDRESS");

    std::stop_source stop;
    auto served = std::async(std::launch::async, [token = stop.get_token()] { return run(token); });
    std::optional<std::string> address;
    auto until = std::chrono::steady_clock::now() + test::DEADLINE;
    // The address appears once the port is bound. If run() returns early the future becomes ready,
    // so a failed start is reported right away and not only at the deadline.
    while (!(address = utils::env::get("TESVANI_SERVER_ADDRESS"))) {
        ASSERT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::yield();
    }
    ASSERT_EQ(address->rfind("127.0.0.1:", 0), 0u);
    // The prefix checked above is ten characters long, so the port starts at index 10.
    auto port = static_cast<std::uint16_t>(std::stoi(address->substr(10)));
    EXPECT_EQ(test::request(port, "GET", "/_ping").status, 200);
    EXPECT_TRUE(fs::exists(folder / "library.db"));

    stop.request_stop();
    ASSERT_EQ(served.wait_for(test::DEADLINE), std::future_status::ready);
    EXPECT_TRUE(served.get().has_value());
    database::database_close_blocking();

    // A database that cannot be opened ends the start-up before any port is published.
    utils::env::remove("TESVANI_SERVER_ADDRESS");
    // The folder does not exist and the file is opened read-only, so opening must fail. The token
    // passed below is already stopped, so run() would not serve for long even if it got past the
    // database.
    utils::env::set("TESVANI_DATABASE_URL", "sqlite://" + (folder / "missing" / "x.db").string() + "?mode=ro");
    auto failed = run(stop.get_token());
    EXPECT_TRUE(failed.has_error());
    EXPECT_FALSE(utils::env::get("TESVANI_SERVER_ADDRESS"));
    database::database_close_blocking();

    utils::env::remove("TESVANI_DATABASE_URL");
    utils::env::remove("TESVANI_SERVER_PORT");
    fs::remove_all(folder);
}

TEST(ServerRun, AnEmptyTokenSecretStopsTheStart) {
    utils::env::set("TESVANI_TOKEN_SECRET", "");
    utils::env::remove("TESVANI_SERVER_ADDRESS");
    std::stop_source stop;
    auto served = std::async(std::launch::async, [token = stop.get_token()] { return run(token); });
    const bool ended = served.wait_for(test::DEADLINE) == std::future_status::ready;
    // Had the server started after all, get() below would wait forever. The stop request lets the
    // test end and report the failure.
    if (!ended) stop.request_stop();
    auto failed = served.get();
    // Removed before the assertions, so a failing one can't leave the empty secret to later tests.
    utils::env::remove("TESVANI_TOKEN_SECRET");
    EXPECT_TRUE(ended) << "the server started on an empty secret";
    ASSERT_TRUE(failed.has_error());
    EXPECT_NE(failed.error().describe().find("TESVANI_TOKEN_SECRET is set but empty"), std::string::npos)
        << failed.error().describe();
    EXPECT_FALSE(utils::env::get("TESVANI_SERVER_ADDRESS"));
    database::database_close_blocking();
}

TEST(ServerRun, PublishesTheAddressBeforeAnyStartUpThread) {
    auto folder = fs::temp_directory_path() / ("tesvani-run-hooks-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    utils::env::set("TESVANI_DATABASE_URL", "sqlite://" + (folder / "library.db").string());
    utils::env::set("TESVANI_SERVER_PORT", "0");
    utils::env::remove("TESVANI_SERVER_ADDRESS");

    // Each hook stores the address it sees at the moment it runs. A promise takes one value only,
    // so each hook may run just once in this test.
    std::promise<std::optional<std::string>> at_watch;
    std::promise<std::optional<std::string>> in_thread;
    init::Hooks hooks;
    hooks.start_watcher = [&]() -> utils::Result<void> {
        at_watch.set_value(utils::env::get("TESVANI_SERVER_ADDRESS"));
        return utils::ok();
    };
    hooks.pre_read_dir_trees = [&]() -> utils::Result<void> {
        in_thread.set_value(utils::env::get("TESVANI_SERVER_ADDRESS"));
        return utils::ok();
    };
    std::stop_source stop;
    auto served = std::async(std::launch::async, [&, token = stop.get_token()] { return run(token, hooks); });
    auto watched = at_watch.get_future();
    auto threaded = in_thread.get_future();
    ASSERT_EQ(watched.wait_for(test::DEADLINE), std::future_status::ready);
    ASSERT_EQ(threaded.wait_for(test::DEADLINE), std::future_status::ready);
    const auto published = utils::env::get("TESVANI_SERVER_ADDRESS");
    ASSERT_TRUE(published);
    EXPECT_EQ(watched.get(), published);
    EXPECT_EQ(threaded.get(), published);

    stop.request_stop();
    ASSERT_EQ(served.wait_for(test::DEADLINE), std::future_status::ready);
    EXPECT_TRUE(served.get().has_value());
    database::database_close_blocking();
    utils::env::remove("TESVANI_DATABASE_URL");
    utils::env::remove("TESVANI_SERVER_PORT");
    fs::remove_all(folder);
}

TEST(ServerRun, StartUpHooksRunInOrderAndFailuresAreDropped) {
    std::vector<std::string> calls;
    std::mutex mutex;
    // The hooks may run on different threads, so the list is guarded while they add to it.
    auto note = [&](std::string name) {
        std::scoped_lock lock(mutex);
        calls.push_back(std::move(name));
    };
    init::Hooks hooks;
    hooks.start_watcher = [&]() -> utils::Result<void> { note("watch"); return utils::Error("no watcher"); };
    hooks.load_config = [&]() -> utils::Result<void> { note("config"); return utils::Error("no config"); };
    hooks.pre_read_dir_trees = [&]() -> utils::Result<void> { note("trees"); return utils::ok(); };
    {
        // Leaving the block destroys the tasks, which must finish their work by then: the list is
        // read afterwards without the lock. Two hooks return errors, and the third still runs.
        auto tasks = on_init(hooks);
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "watch");
    EXPECT_EQ(calls[1], "config");
    EXPECT_EQ(calls[2], "trees");

    calls.clear();
    utils::env::set("TESVANI_DISABLE_WATCH", "TRUE");
    {
        auto tasks = on_init(hooks);
    }
    utils::env::remove("TESVANI_DISABLE_WATCH");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "watch"), 0);
}

}  // namespace
}  // namespace tesvani::server
