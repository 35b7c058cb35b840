#include "startup/startup.h"

#include "config/config.h"
#include "database/database.h"
#include "image_task/pool/pool.h"
#include "schedule/run.h"
#include "utils/log.h"

#include <chrono>

namespace tesvani::startup {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::startup";

// The local server opens the database (creating it on a first start) on its own thread; the
// settings live in it, so they are read once it is there.
constexpr auto DATABASE_WAIT = std::chrono::minutes(5);

}  // namespace

void on_startup(entry::Runtime& runtime) {
    (void)database::wait_connection(DATABASE_WAIT);
    // A new library has no settings saved yet: the defaults stand, which is no failure.
    auto loaded = config::Config::load_if_stored();
    if (!loaded) utils::log::error(LOG_TARGET, "配置加载失败: {}", loaded.error().describe());
    // Without a stored record the defaults hold, and the switches read from the environment
    // (resuming an interrupted pass among them) must say so too.
    if (!loaded || !*loaded) config::Config::defaults().set_env();
    schedule::run(runtime);
    image_task::pool::run();
}

}  // namespace tesvani::startup
