#pragma once

#include <cstdint>
#include <string_view>

// Environment variables read as switches and numbers, through the guarded environment.
namespace tesvani::utils::env {

//! A switch: on when set to a text that is not empty and, lower-cased, none of "0", "no" and
//! "false"; `unset` when the variable is not set.
bool is_on(std::string_view name, bool unset = false);
//! A signed 32-bit integer variable; 0 when unset or not a number.
std::int32_t integer(std::string_view name);

}  // namespace tesvani::utils::env
