#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesvani::database::entity {

//! A date-time with a UTC offset in whole minutes, local years 0 to 9999 (so it always has an
//! RFC 3339 text). Timestamps of rows; the system creates them in UTC.
class DateTime {
public:
    using Seconds = std::chrono::sys_seconds;

    //! 1970-01-01T00:00:00Z.
    DateTime() = default;
    //! The current time in UTC.
    static DateTime now_utc();
    //! The instant `utc` + `nanos` shown at `offset_minutes`; none outside years 0 to 9999, for
    //! nanos outside 0..999999999 or offsets beyond a day.
    static std::optional<DateTime> from(Seconds utc, std::int32_t nanos = 0,
                                        int offset_minutes = 0);
    //! Whole seconds since the Unix epoch, in UTC.
    static std::optional<DateTime> from_unix_seconds(std::int64_t seconds);
    //! RFC 3339 text: date, "T" (or a blank), time, optional fraction, then "Z" or ±hh:mm.
    static std::optional<DateTime> parse_rfc3339(std::string_view text);
    //! What a timestamp column may hold: RFC 3339, or a date-time without offset (taken as UTC).
    static std::optional<DateTime> parse_stored(std::string_view text);

    //! RFC 3339: fraction only when not zero (trailing zeros dropped), "Z" for offset zero.
    std::string to_rfc3339() const;
    //! The instant in UTC: whole seconds and the nanoseconds within that second.
    Seconds utc_seconds() const { return seconds_; }
    std::int32_t nanos() const { return nanos_; }
    int offset_minutes() const { return offset_minutes_; }
    //! Whether this instant comes after `other` (offsets aside).
    bool is_after(const DateTime& other) const {
        return seconds_ != other.seconds_ ? seconds_ > other.seconds_ : nanos_ > other.nanos_;
    }
    //! Same instant, whatever the offsets.
    bool same_instant(const DateTime& other) const {
        return seconds_ == other.seconds_ && nanos_ == other.nanos_;
    }

    bool operator==(const DateTime&) const = default;

private:
    DateTime(Seconds seconds, std::int32_t nanos, int offset_minutes)
        : seconds_(seconds), nanos_(nanos), offset_minutes_(offset_minutes) {}
    // Whole seconds keep years 0 to 9999 far from overflow, which nanosecond counts would not.
    Seconds seconds_{};
    std::int32_t nanos_ = 0;
    int offset_minutes_ = 0;
};

//! Logs a stored date text of `column` that does not read; only the first of the process is
//! written, so a library full of them logs one line.
void note_unreadable_date(std::string_view column, std::string_view text);

}  // namespace tesvani::database::entity
