/*
 * Formats the system clock as UTC text to the microsecond; a fraction is written only when it is
 * not zero, with one to six digits.
 */
#include "database/items/clock.h"

#include <fmt/core.h>

#include <chrono>
#include <ctime>

namespace tesvani::database::items {

std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (fraction != 0) {
        // Padding to six digits keeps the place value: 50000 microseconds become "050000", then
        // "05", giving ".05". The nonzero check above guarantees that a digit remains.
        std::string digits = fmt::format("{:06}", fraction);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += "." + digits;
    }
    return out + "Z";
}

}  // namespace tesvani::database::items
