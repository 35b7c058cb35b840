#include "entry/app.h"

#include "database/database.h"
#include "entry/inference_runtime.h"
#include "entry/runtime.h"
#include "entry/shutdown.h"
#include "event/event.h"
#include "image_ops/init.h"
#include "mcp_server/run.h"
#include "native_bridge/context.h"
#include "native_bridge/shell.h"
#include "server/error.h"
#include "server/server.h"
#include "server/sider_serve/run.h"
#include "server/ws/hub.h"
#include "startup/startup.h"
#include "utils/dir.h"
#include "utils/instance_lock.h"
#include "utils/private_folder.h"
#include "utils/log.h"
#include "utils/log_setup.h"
#include "utils/resource.h"
#include "utils/system.h"

#include <fmt/core.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tesvani::entry::app {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::entry::app";
// The exit status of a launch on a library that another process has open.
constexpr int LIBRARY_IN_USE = 75;

// The tray's quit item and SIGTERM: the shutdown sequence on a thread of its own; wait for it,
// then let the shell exit.
void close_database() { std::thread(shutdown::run).join(); }

}  // namespace

int run() {
    auto runtime_library = utils::resource::try_path({inference_runtime::LIBRARY_NAME});
    inference_runtime::publish(runtime_library ? std::optional<std::filesystem::path>(*runtime_library)
                                               : std::nullopt);

    auto context = native_bridge::context::build_on_large_stack();
    if (!context) {
        fmt::print(stderr, "{}\n", context.error().describe());
        return 101;
    }

    native_bridge::shell::Shell shell(std::move(*context));
    // A second launch hands over and leaves before it starts any task or opens the database.
    auto primary = shell.register_primary();
    if (!primary) {
        fmt::print(stderr, "error while running application: {}\n", primary.error().describe());
        return 1;
    }
    if (!*primary) return 0;
    // Without a session bus nothing above stops a second program on this library; this lock does.
    auto holder = utils::instance_lock::take(utils::dir::data());
    if (!holder) {
        fmt::print(stderr, "{}\n", holder.error().describe());
    } else if (*holder) {
        const auto& other = **holder;
        fmt::print(stderr, "the library in {} is open in another process (pid {}, {})\n", utils::dir::data().string(),
                   other.pid.empty() ? "unknown" : other.pid,
                   other.address.empty() ? "its server is not listening yet" : "address " + other.address);
        return LIBRARY_IN_USE;
    }
    // From here on SIGTERM and SIGINT end the event loop cleanly, even during start-up.
    native_bridge::shell::Hooks hooks{close_database};
    shell.quit_on_signals(hooks);

    // Installs made before kept the database, the thumbnails and the log readable by all.
    for (const auto& folder : {utils::dir::data(), utils::dir::cache(""), utils::dir::application_data_dir()}) {
        utils::dir::make_private(folder);
    }
    auto log_dir = utils::dir::application_data_dir() / "logs";
    if (auto installed = utils::log::install_file(log_dir.string()); !installed) {
        fmt::print(stderr, "{}\n", installed.error().describe());
    }

    // The image libraries set up their process-wide state once, before any thread uses them.
    database::configure_library();
    if (auto ready = image_ops::init(); !ready) {
        utils::log::error(LOG_TARGET, "{}", ready.error().describe());
        return 1;
    }

    // Events reach websocket clients through the server's hub, then the webview.
    event::set_websocket_sink(server::ws::Event::send);

    // However this function returns, the servers below stop first (their owners go in reverse
    // order), then this ends indexing, analysis and the database before any static goes.
    struct ShutdownAtReturn {
        ~ShutdownAtReturn() { shutdown::run(); }
    } shutdown_at_return;
    Runtime runtime;
    // The place index (about 50 MB) is built by the first position looked up, not here: a
    // library without positions never holds it.
    // The local server first; it blocks while serving, so it has a thread of its own. When its
    // start-up fails the rest of the program goes on without it.
    // A program without its server serves nothing: a failed start-up ends it, with the
    // cause in the log, on standard error and, with a window, in a dialog.
    std::jthread http_server([&shell](std::stop_token stop) {
        auto served = server::run(stop);
        if (served) return;
        auto report = server::error::report(served.error());
        utils::log::error(LOG_TARGET, "the local server did not start: {}", report);
        fmt::print(stderr, "{}\n", report);
        // What waits for the database (the start-up tasks) must not hold the exit for minutes.
        database::give_up_connection();
        shell.fail(report, 1);
    });
    // Then the MCP tool server; without its port the program goes on without it.
    auto mcp = mcp_server::run();
    // The side servers read the library through pools of their own, so they start once the
    // local server has opened (and migrated) the database.
    server::sider_serve::SideServers side_servers;
    // Waits in short steps: a quit during start-up must not wait for a database that never opens.
    std::jthread side_launcher([&side_servers](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            if (database::wait_connection(std::chrono::milliseconds(200))) {
                side_servers = server::sider_serve::run();
                return;
            }
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
        }
    });
    runtime.spawn_blocking([&runtime] {
        startup::on_startup(runtime);
        utils::resource::check();
    });

    if (shell.open_display()) {
        if (auto set_up = shell.setup(hooks); !set_up) {
            fmt::print(stderr, "error while running application: {}\n", set_up.error().describe());
            return 1;
        }
        // The survey behind the summary runs probe programs: keep it off the main thread.
        runtime.spawn_blocking(utils::system::system_print);
    } else {
        utils::log::info(LOG_TARGET, "no display: running without the window");
    }
    int exit_code = shell.run();
    runtime.stop();
    return exit_code;
}

}  // namespace tesvani::entry::app
