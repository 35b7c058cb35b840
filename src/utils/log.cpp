#include "utils/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace tesvani::utils::log {
namespace {

spdlog::logger& LOGGER() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto made = spdlog::stdout_color_mt("tesvani");
        made->set_level(spdlog::level::info);
        made->set_pattern("%Y-%m-%dT%H:%M:%S%.f%z %l %v");
        return made;
    }();
    return *logger;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
    }
    return spdlog::level::info;
}

}  // namespace

bool enabled(Level level, std::string_view /*target*/) { return LOGGER().should_log(to_spdlog(level)); }

void write(Level level, std::string_view target, std::string_view message) {
    LOGGER().log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace tesvani::utils::log
