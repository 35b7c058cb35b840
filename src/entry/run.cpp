#include "entry/run.h"

#include "entry/app.h"
#include "entry/arguments.h"
#include "entry/dotenv.h"
#include "image_task/pool/crash_guard.h"
#include "native_bridge/updater.h"
#include "startup/crash_report.h"
#include "utils/env.h"
#include "utils/huge_pages.h"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <optional>
#include <span>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>

namespace tesvani::entry {
namespace {

// Every connection, database handle and model file takes a descriptor, and the soft limit
// many systems start programs with (1024) lies far below the hard one.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Fixed allocator thresholds: with the adaptive ones a freed decode raises the trim threshold to
// 64 MB, so every thread's heap keeps up to that much of free memory resident for good. Blocks
// from 4 MB on (decoded photos, model inputs and outputs) are mapped on their own and handed
// back when freed: from the heaps, the freed ones stayed resident between the live blocks of
// each scanner's and each inference thread's heap, about 300 MB over a pass on four processors.
// A heap top above 8 MB is handed back when freed.
void bound_free_heap() {
    (void)::mallopt(M_MMAP_THRESHOLD, int(utils::HUGE_PAGE_BLOCK));
    (void)::mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace

int run(int argc, char** argv) {
    // Answered before anything starts: asking what the program is writes no file.
    if (auto answer = arguments::read(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0))) {
        std::fputs(answer->out.c_str(), stdout);
        std::fputs(answer->err.c_str(), stderr);
        return answer->code;
    }
    raise_open_file_limit();
    bound_free_heap();
    // A photo whose decode or analysis ends the process by a fatal signal is named for the next start.
    image_task::pool::crash_guard::install_fatal_record();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        auto report = dotenv::load(cwd);
        // Written before the log is set up: the settings read here decide where it goes.
        for (const auto& line : report.passed_over) fmt::print(stderr, "settings file ignored: {}\n", line);
        if (report.loaded) fmt::print(stderr, "settings read from {}\n", report.loaded->string());
    }
    // No thread runs yet. From here on the C environment is only read: the window toolkit and
    // other libraries read it on their threads while the start-up task exports the settings.
    utils::env::seal();

    auto settings = startup::crash_report::settings_from_env();
    if (!settings) {
        fmt::print(stderr, "{}\n", settings.error().describe());
        return 1;
    }
    int code = 0;
    {
        startup::crash_report::Guard reporter(std::move(*settings));
        // Reports sent before this finishes simply carry no user. Held, and joined when this
        // returns: it sets the reporter's user, which the statics' destructors take down.
        std::optional<std::jthread> identity;
        try {
            identity.emplace([] { (void)startup::config_sentry(); });
        } catch (const std::system_error& e) {
            fmt::print(stderr, "failed to spawn the crash-report identity thread: {}\n", e.what());
            return 1;
        }
        code = app::run();
    }
    // After an update the page asks for the new program; everything above has been closed.
    if (native_bridge::updater::take_restart()) {
        auto failed = native_bridge::updater::restart(native_bridge::updater::running_program(), {});
        fmt::print(stderr, "{}\n", failed.describe());
    }
    return code;
}

}  // namespace tesvani::entry
