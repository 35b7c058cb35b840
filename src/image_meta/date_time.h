#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesvani::image_meta {

//! A moment with the UTC offset it was given in.
struct DateTime {
    std::chrono::sys_seconds utc{};  // the moment, in UTC
    std::int32_t offset_seconds = 0;
    std::uint32_t nanoseconds = 0;

    bool operator==(const DateTime&) const = default;
};

//! A wall-clock date and time taken as lying at the given offset (the clock values are kept).
DateTime from_local(std::chrono::sys_seconds wall_clock, std::int32_t offset_seconds);
//! A wall-clock date and time without a known offset, read in the machine's time zone: it gets
//! the offset (whole minutes) that the zone has on that date; the clock values are kept.
DateTime from_zone_wall_clock(std::chrono::sys_seconds wall_clock);
//! An instant at the offset (whole minutes) that the machine's time zone has at that instant.
DateTime in_zone(std::chrono::sys_seconds utc);

//! RFC 3339 text: fraction only when nonzero, "Z" for offset zero. Absent outside years 0 to 9999.
std::optional<std::string> to_rfc3339(const DateTime& value);
//! Reads RFC 3339 text ("T" or blank between date and time, "Z" or a numeric offset).
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace tesvani::image_meta
