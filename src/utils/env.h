#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The process environment behind one lock. Reading and writing the C environment from several
// threads is a data race, so every module goes through here instead of getenv/setenv.
namespace tesvani::utils::env {

//! The value of a variable, or none when unset.
std::optional<std::string> get(std::string_view name);
//! The value of a variable, or `fallback` when unset.
std::string get_or(std::string_view name, std::string_view fallback);
//! Sets a variable here and in the C environment (for child processes and C libraries).
void set(std::string_view name, std::string_view value);
//! Removes a variable here and from the C environment.
void remove(std::string_view name);
//! Sets a variable only when it is not set yet; returns whether it was set.
bool set_if_absent(std::string_view name, std::string_view value);
//! A copy of every variable.
std::map<std::string, std::string> snapshot();

}  // namespace tesvani::utils::env
