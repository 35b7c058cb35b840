/*
 * Builds moments that remember their UTC offset and turns them into RFC 3339 text and back. A
 * DateTime holds the UTC instant, so clock values have the offset subtracted on the way in
 * (from_local) and added again on the way out (to_rfc3339). When no offset is known, the C
 * library's time zone functions supply one for that date. The functions keep no state of their
 * own, but the zone lookups depend on the process's time zone setting.
 */
#include "image_meta/date_time.h"

#include <fmt/core.h>

#include <cctype>
#include <ctime>

namespace tesvani::image_meta {

namespace chr = std::chrono;

// Noon at an offset of 7200 is stored as 10:00 UTC. The fraction starts at zero; callers that have
// one set it afterwards.
DateTime from_local(chr::sys_seconds wall_clock, std::int32_t offset_seconds) {
    return DateTime{wall_clock - chr::seconds(offset_seconds), offset_seconds, 0};
}

namespace {

// Offsets of stored dates are whole minutes; zones of long ago had offsets in seconds.
std::int32_t whole_minutes(long seconds) { return static_cast<std::int32_t>(seconds / 60 * 60); }

}  // namespace

DateTime from_zone_wall_clock(chr::sys_seconds wall_clock) {
    const chr::sys_days day = chr::floor<chr::days>(wall_clock);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss<chr::seconds> clock{wall_clock - day};
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0.
    fields.tm_year = static_cast<int>(ymd.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    fields.tm_hour = static_cast<int>(clock.hours().count());
    fields.tm_min = static_cast<int>(clock.minutes().count());
    fields.tm_sec = static_cast<int>(clock.seconds().count());
    // A negative value lets mktime find out whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    // mktime reads the zone anew; a clock time inside a daylight-saving gap is moved by it, so the
    // offset is the difference to the instant it chose, and the clock values stay as written.
    const std::time_t instant = std::mktime(&fields);
    // On mktime's failure value the clock is kept and taken as UTC.
    if (instant == static_cast<std::time_t>(-1)) return from_local(wall_clock, 0);
    // The clock read as if it were UTC, minus the real instant, is the offset: 12:00 minus 10:00
    // gives 7200. from_local then derives the instant from the rounded offset, which is what keeps
    // the clock values exact.
    return from_local(wall_clock, whole_minutes(static_cast<long>(wall_clock.time_since_epoch().count() - instant)));
}

DateTime in_zone(chr::sys_seconds utc) {
    const std::time_t instant = static_cast<std::time_t>(utc.time_since_epoch().count());
    // localtime_r need not look at the zone setting itself, so tzset has to run before it.
    std::tm local{};
    ::tzset();
    if (::localtime_r(&instant, &local) == nullptr) return DateTime{utc, 0, 0};
    // Only the offset is cut to whole minutes; the instant stays as given.
    return DateTime{utc, whole_minutes(local.tm_gmtoff), 0};
}

std::optional<std::string> to_rfc3339(const DateTime& value) {
    const chr::sys_seconds local = value.utc + chr::seconds(value.offset_seconds);
    const chr::sys_days day = chr::floor<chr::days>(local);
    const chr::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    // The local year counts, not the UTC one: near New Year the two can differ.
    if (year < 0 || year > 9999) return std::nullopt;
    const chr::hh_mm_ss<chr::seconds> clock{local - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), clock.hours().count(), clock.minutes().count(),
                                  clock.seconds().count());
    if (value.nanoseconds != 0) {
        // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then ".005".
        // The value must be below one second.
        std::string fraction = fmt::format("{:09}", value.nanoseconds);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    if (value.offset_seconds == 0) {
        out += "Z";
    } else {
        // Working on the magnitude keeps the sign out of the division and remainder: -5400 gives
        // "-01:30".
        const int magnitude = value.offset_seconds < 0 ? -value.offset_seconds : value.offset_seconds;
        out += fmt::format("{}{:02}:{:02}", value.offset_seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    }
    return out;
}

namespace {

// Reads exactly count digits and refuses a text that is too short before touching it. After a
// failure out may hold part of a number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (text.size() < at + count) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test must stay ahead of the indexed characters; evaluation stops at the first
    // part that fails.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    const chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                  chr::day(static_cast<unsigned>(day))};
    // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and stored
    // as 59 below.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    std::uint32_t nanoseconds = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".25" reads as 25 and is multiplied by ten
        // seven times, giving 250000000. Digits after the ninth were skipped above.
        for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
    }
    int offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || text.size() < at + 6 || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The sign applies to the whole sum, so "-05:30" is -19800.
        offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        // An offset is required; a time without one is refused rather than guessed.
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const chr::sys_seconds wall = chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) +
                                  chr::seconds(second > 59 ? 59 : second);
    DateTime out = from_local(wall, offset);
    out.nanoseconds = nanoseconds;
    return out;
}

}  // namespace tesvani::image_meta
