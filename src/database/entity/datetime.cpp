/*
 * Converts between date-time text and a checked value made of a UTC instant, nanoseconds and a
 * display offset. Both public parsers share one strict positional reader that yields wall-clock
 * time and an optional offset, and they differ only in how they treat a missing offset. The result
 * is then shifted to UTC and passes through the range checks of `DateTime::from`. Writing goes the
 * other way, adding the offset back before the date is split into fields. The only shared state is
 * an atomic flag that limits the unreadable-date warning to one line per process.
 */
#include "database/entity/datetime.h"

#include "database/entity/datetime_text.h"

#include "utils/log.h"

#include <fmt/core.h>

#include <atomic>

namespace tesvani::database::entity {
namespace {
namespace chr = std::chrono;

constexpr std::string_view LOG_TARGET = "tesvani_lib::database::entity::datetime";

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Too short a text gives none here, so callers may ask for fields beyond the end.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Parses "YYYY-MM-DD?HH:MM:SS[.fraction]" and what follows; `offset` is none when the text
// ends after the time.
struct Parsed {
    // Wall-clock time as written in the text, with the offset not yet subtracted.
    chr::local_seconds local;
    std::int32_t nanos = 0;
    std::optional<int> offset;
};

std::optional<Parsed> parse(std::string_view text) {
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Indexing is in bounds: the seconds were read from positions 17 and 18, so the text has at
    // least 19 characters.
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const chr::year_month_day date{chr::year(*year), chr::month(*month), chr::day(*day)};
    // `ok` rejects days the month lacks, such as 30 February. A leap second written as :60 is
    // refused too.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits beyond nanoseconds are dropped.
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
        // factors of ten make 250000000. With nine or more digits the loop does not run.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }

    Parsed parsed;
    parsed.local = chr::local_days(date) + chr::hours(*hour) + chr::minutes(*minute) +
                   chr::seconds(*second);
    parsed.nanos = static_cast<std::int32_t>(nanos);
    // Text that ends here leaves `offset` empty, which `parse_rfc3339` refuses and `parse_stored`
    // reads as UTC.
    if (pos == text.size()) return parsed;
    if ((text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
        parsed.offset = 0;
        return parsed;
    }
    if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
    auto off_hours = digits(text, pos + 1, 2);
    auto off_minutes = digits(text, pos + 4, 2);
    // The colon is looked at only after the minutes were read beyond it, so that index exists. The
    // offset must end the text; trailing characters make it unreadable.
    if (!off_hours || !off_minutes || text[pos + 3] != ':' || pos + 6 != text.size()) {
        return std::nullopt;
    }
    if (*off_hours > 23 || *off_minutes > 59) return std::nullopt;
    const int offset = *off_hours * 60 + *off_minutes;
    parsed.offset = text[pos] == '-' ? -offset : offset;
    return parsed;
}

std::optional<DateTime> from_parsed(const Parsed& parsed, int offset) {
    // Local time is UTC plus offset, so the offset is subtracted: 12:00 at +02:00 (120) becomes
    // 10:00 UTC.
    const auto utc = chr::sys_seconds(parsed.local.time_since_epoch()) - chr::minutes(offset);
    return DateTime::from(utc, parsed.nanos, offset);
}

}  // namespace

DateTime DateTime::now_utc() {
    const auto now = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
    // Rounds down rather than toward zero, so the nanosecond remainder stays within 0 to 999999999
    // even for a clock set before 1970.
    const auto seconds = chr::floor<chr::seconds>(now);
    return DateTime(seconds, static_cast<std::int32_t>((now - seconds).count()), 0);
}

std::optional<DateTime> DateTime::from(Seconds utc, std::int32_t nanos, int offset_minutes) {
    if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) return std::nullopt;
    if (nanos < 0 || nanos > 999'999'999) return std::nullopt;
    // The year is checked in local time because that is what gets written: 9999-12-31T23:30 UTC at
    // offset 60 falls in year 10000 and is refused.
    const auto local = utc + chr::minutes(offset_minutes);
    const auto days = chr::floor<chr::days>(local);
    const chr::year_month_day date{days};
    if (date.year() < chr::year(0) || date.year() > chr::year(9999)) return std::nullopt;
    return DateTime(utc, nanos, offset_minutes);
}

std::optional<DateTime> DateTime::from_unix_seconds(std::int64_t seconds) {
    // Keeps the day arithmetic far from overflow; years 0..9999 are well inside.
    constexpr std::int64_t limit = 300'000LL * 365 * 86'400;
    if (seconds > limit || seconds < -limit) return std::nullopt;
    return from(Seconds(chr::seconds(seconds)));
}

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed || !parsed->offset) return std::nullopt;
    return from_parsed(*parsed, *parsed->offset);
}

std::optional<DateTime> DateTime::parse_stored(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::nullopt;
    return from_parsed(*parsed, parsed->offset.value_or(0));
}

std::string DateTime::to_rfc3339() const {
    std::string out;
    append_rfc3339(out, *this);
    return out;
}

void append_rfc3339(std::string& out, const DateTime& value) {
    // Written digit by digit: every row of a list page writes its dates, and formatting them
    // through fmt took a quarter of a page's JSON.
    const auto put = [&out](unsigned number, int width) {
        char digits[9];
        // Fills from the right, so leading zeros appear by themselves: 7 at width 2 gives "07".
        // The buffer allows a width of at most 9.
        for (int i = width - 1; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + number % 10);
            number /= 10;
        }
        out.append(digits, static_cast<std::size_t>(width));
    };
    const int offset_minutes = value.offset_minutes();
    const auto local = value.utc_seconds() + chr::minutes(offset_minutes);
    const auto days = chr::floor<chr::days>(local);
    const chr::year_month_day date{days};
    const chr::hh_mm_ss<chr::seconds> time{local - days};
    // Years are 0 to 9999 (see `DateTime::from`).
    put(static_cast<unsigned>(int(date.year())), 4);
    out += '-';
    put(unsigned(date.month()), 2);
    out += '-';
    put(unsigned(date.day()), 2);
    out += 'T';
    put(static_cast<unsigned>(time.hours().count()), 2);
    out += ':';
    put(static_cast<unsigned>(time.minutes().count()), 2);
    out += ':';
    put(static_cast<unsigned>(time.seconds().count()), 2);
    // Zero must not enter this block, as the loop below would never end. Each dropped zero also
    // narrows the width, so the leading zeros survive: 1000000 ns becomes 1 at width 3, written
    // ".001".
    if (value.nanos() != 0) {
        unsigned fraction = static_cast<unsigned>(value.nanos());
        int width = 9;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --width;
        }
        out += '.';
        put(fraction, width);
    }
    if (offset_minutes == 0) {
        out += 'Z';
    } else {
        // The sign is split off first so that division and remainder work on a positive number:
        // -330 gives 5 and 30, written "-05:30".
        const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        out += offset_minutes < 0 ? '-' : '+';
        put(static_cast<unsigned>(magnitude / 60), 2);
        out += ':';
        put(static_cast<unsigned>(magnitude % 60), 2);
    }
}

void note_unreadable_date(std::string_view column, std::string_view text) {
    static std::atomic<bool> logged{false};
    // `exchange` sets the flag and returns its old value in one step, so of several threads
    // arriving together just one logs.
    if (logged.exchange(true)) return;
    constexpr std::size_t shown = 64;
    utils::log::warn(LOG_TARGET, "unreadable date in {} read as absent: \"{}\"",
                     column, text.substr(0, shown));
}

}  // namespace tesvani::database::entity
