#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process environment behind one lock. Reading and writing the C environment from several
// threads is a data race, so every module goes through here instead of getenv/setenv.
namespace tesvani::utils::env {

//! The value of a variable, or none when unset.
std::optional<std::string> get(std::string_view name);
//! The value of a variable, or `fallback` when unset.
std::string get_or(std::string_view name, std::string_view fallback);
//! Sets a variable here and, until `seal`, in the C environment (for C libraries).
void set(std::string_view name, std::string_view value);
//! Removes a variable here and, until `seal`, from the C environment.
void remove(std::string_view name);
//! From now on changes stay here and the C environment is never written again: `setenv`
//! reallocates it under any thread reading it (a C library's `getenv`, a spawn). Called once
//! the variables for C libraries are set, before the process starts its first thread.
void seal();
//! Whether `seal` was called.
bool sealed();
//! Undoes `seal`: the seam for tests.
void reset_seal_for_tests();
//! The variables as `NAME=value` lines, for a child process's environment.
std::vector<std::string> lines();
//! Sets a variable only when it is not set yet; returns whether it was set.
bool set_if_absent(std::string_view name, std::string_view value);
//! A copy of every variable.
std::map<std::string, std::string> snapshot();

}  // namespace tesvani::utils::env
