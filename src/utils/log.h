#pragma once

#include <fmt/core.h>

#include <string_view>

// The one logging facade. spdlog stays inside log.cpp so that users compile fast.
namespace tesvani::utils::log {

enum class Level { Error, Warn, Info, Debug };

//! True when a record of this level from this target would be written.
bool enabled(Level level, std::string_view target);
//! Writes one record; the message is already formatted.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tesvani::utils::log
