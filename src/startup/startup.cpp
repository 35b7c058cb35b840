#include "startup/startup.h"

#include "config/config.h"
#include "database/database.h"
#include "schedule/run.h"
#include "startup/processing.h"
#include "utils/log.h"

#include <chrono>

namespace tesvani::startup {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::startup";

void start_analysis_pool() {
    auto configured = config::cfg().inference.value_or(config::InferenceConfig{}).processing_mode;
    auto memory = processing::total_memory_gib();
    auto effective = processing::effective_mode(configured, memory.value_or(4));
    utils::log::info(LOG_TARGET, "启动图像处理任务池，配置模式: {}, 实际执行模式: {}",
                     config::to_name(configured.value_or(config::ProcessingMode::Auto)), config::to_name(effective));
    // TODO(startup): start the analysis pool here once indexing and analysis exist: for
    // processing::start_for(effective) == Serial, image_task::pool::run_serial_mode with
    // processing::serial_settings(tier) (falling back to the parallel start on failure), else
    // image_task::pool::run_parallel_mode.
}

// The local server opens the database (creating it on a first start) on its own thread; the
// settings live in it, so they are read once it is there.
constexpr auto DATABASE_WAIT = std::chrono::minutes(5);

}  // namespace

void on_startup(entry::Runtime& runtime) {
    (void)database::wait_connection(DATABASE_WAIT);
    // A new library has no settings saved yet: the defaults stand, which is no failure.
    if (auto loaded = config::Config::load_if_stored(); !loaded) {
        utils::log::error(LOG_TARGET, "配置加载失败: {}", loaded.error().describe());
    }
    schedule::run(runtime);
    start_analysis_pool();
}

}  // namespace tesvani::startup
