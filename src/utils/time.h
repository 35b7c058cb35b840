#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Current date and time texts, always in UTC.
namespace tesvani::utils {

//! Now plus `days` whole days, formatted by a bracketed description ("[year]/[month]/[day]",
//! the default, used also for a blank or invalid `format`).
std::string date(std::int64_t days, std::string_view format);

//! The same for a given moment.
std::string format_time(std::chrono::system_clock::time_point time, std::string_view format);

//! The current Unix time in whole seconds, as decimal text.
std::string timestamp();

//! Today's date as "[year]-[month]-[day]".
std::string file_name_today();

}  // namespace tesvani::utils
