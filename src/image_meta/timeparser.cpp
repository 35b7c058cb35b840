/*
 * Finds a moment in free text such as a file name. The text is first reduced to digits and dashes,
 * then a table of date patterns is tried in order, and the first one that matches decides: its
 * captures either become a date or the date search is over. After that, runs of digits that could
 * be Unix timestamps are considered, and the latest wins. The compiled patterns are shared by all
 * calls and run parallel to the table by index.
 */
#include "image_meta/timeparser.h"

#include "image_meta/text.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>

namespace tesvani::image_meta::timeparser {
namespace {

namespace chr = std::chrono;

constexpr std::string_view NOT_FOUND = "无法解析有效的时间";

// One row of the pattern table. `month` and `day` are capture group numbers, absent when the
// pattern has no such part; the three flags say whether groups 5, 6 and 7 exist and hold the
// clock.
struct Entry {
    const char* pattern;
    bool stop;  // a match ends the date search
    std::optional<int> month;
    std::optional<int> day;
    bool hour, minute, second;
};

// Order matters, because matching is unanchored: the date-only row would also accept
// "20230415123045" and lose its clock, so rows with more parts come first. The month is group 3
// because group 2 is the century pair inside the year. The first `stop` row has to follow the full
// dates, since it would find "23-4-15" inside "2023-4-15".
constexpr Entry ENTRIES[] = {
    {R"(((19|20|21)\d{2})-?(\d{2})-?(\d{2})-*(\d{2})-?(\d{2})-?(\d{2}))", false, 3, 4, true, true, true},
    {R"(((19|20|21)\d{2})-(\d{1,2})-(\d{1,2})-(\d{1,2})-(\d{1,2})-(\d{1,2}))", false, 3, 4, true, true, true},
    {R"(((19|20|21)\d{2})-?(\d{2})-?(\d{2})-*(\d{2})-?(\d{2}))", false, 3, 4, true, true, false},
    {R"(((19|20|21)\d{2})-(\d{1,2})-(\d{1,2})-(\d{1,2})-(\d{1,2}))", false, 3, 4, true, true, false},
    {R"(((19|20|21)\d{2})-?(\d{2})-?(\d{2})-?(\d{2}))", false, 3, 4, true, false, false},
    {R"(((19|20|21)\d{2})-(\d{1,2})-(\d{1,2})-(\d{1,2}))", false, 3, 4, true, false, false},
    {R"(((19|20|21)\d{2})-?(\d{2})-?(\d{2}))", false, 3, 4, false, false, false},
    {R"(((19|20|21)\d{2})-(\d{1,2})-(\d{1,2}))", false, 3, 4, false, false, false},
    {R"((\d{2})-(\d{1,2})-(\d{1,2}))", true, std::nullopt, std::nullopt, false, false, false},
    {R"(((19|20|21)\d{2})-?(\d{2}))", false, 3, std::nullopt, false, false, false},
    {R"(((19|20|21)\d{2})-(\d{1,2}))", false, 3, std::nullopt, false, false, false},
    {R"((\d{2})-(\d{1,2})-)", true, std::nullopt, std::nullopt, false, false, false},
};
constexpr std::size_t ENTRY_COUNT = sizeof(ENTRIES) / sizeof(ENTRIES[0]);

// The patterns are compiled once for the process and only read afterwards.
const std::vector<std::unique_ptr<RE2>>& compiled() {
    // The initialiser runs once even when several threads arrive together. RE2 objects can be
    // neither copied nor moved, hence the pointers.
    static const std::vector<std::unique_ptr<RE2>> patterns = [] {
        std::vector<std::unique_ptr<RE2>> out;
        for (const Entry& entry : ENTRIES) out.push_back(std::make_unique<RE2>(entry.pattern));
        return out;
    }();
    return patterns;
}

// The reference moment 1989-05-02 01:02:03 +04:05:06 has a 9-digit Unix time.
constexpr std::int64_t REFERENCE_UNIX = 610059417;

int digit_count(std::int64_t value) {
    int count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// The whole text must be one number that fits T: an empty text, a trailing character or "300" for
// an 8-bit T gives nothing. Leading zeros are fine, so "04" is 4.
template <typename T>
std::optional<T> to_number(const std::string& text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reduces the input to digits and dashes, the only characters the patterns know:
// "IMG_20230415_123045.jpg" becomes "20230415-123045", and "2023年4月15日" becomes "2023-4-15".
// Returns an empty text when there is no digit.
std::string normalise(std::string_view input) {
    // 1: drop white space.
    std::string compact;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(input[at]);
        if (c >= 0xf0) len = 4;
        else if (c >= 0xe0) len = 3;
        else if (c >= 0xc0) len = 2;
        // The length comes from the lead byte alone, so a character cut off at the end has to be
        // limited to the bytes that are left.
        len = std::min(len, input.size() - at);
        const std::string_view piece = input.substr(at, len);
        if (!text::trim_whitespace(piece).empty()) compact.append(piece);
        at += len;
    }
    // 2: a single letter between two digit runs disappears.
    static const RE2 letter_between(R"((\d+)([a-zA-Z])(\d+))");
    // "20230415T123045" becomes "20230415123045". Matches do not overlap: in "1a2b3" the 2 is used
    // up by the first match, so the "b" stays and later turns into a dash.
    RE2::GlobalReplace(&compact, letter_between, R"(\1\3)");
    // 3: every other character becomes one "-", trimmed at both ends.
    std::string out;
    for (std::size_t at = 0; at < compact.size();) {
        const auto c = static_cast<unsigned char>(compact[at]);
        if (c >= '0' && c <= '9') {
            out += compact[at++];
            continue;
        }
        std::size_t len = 1;
        if (c >= 0xf0) len = 4;
        else if (c >= 0xe0) len = 3;
        else if (c >= 0xc0) len = 2;
        // A multi-byte character counts as one, giving a single dash rather than one for each
        // byte. Runs of dashes are not merged.
        at += std::min(len, compact.size() - at);
        out += '-';
    }
    const std::size_t begin = out.find_first_not_of('-');
    if (begin == std::string::npos) return {};
    return out.substr(begin, out.find_last_not_of('-') - begin + 1);
}

std::optional<DateTime> latest_timestamp(const std::string& processed) {
    const std::int64_t now = chr::duration_cast<chr::seconds>(chr::system_clock::now().time_since_epoch()).count();
    // Built on each call because the upper bound follows the clock: with a ten-digit present time
    // the pattern is (\d{9,10}).
    const RE2 pattern(fmt::format(R"((\d{{{},{}}}))", digit_count(REFERENCE_UNIX), digit_count(now)));
    re2::StringPiece rest(processed);
    std::string match;
    std::optional<DateTime> latest;
    // Each search continues behind the previous match. In "1700000000123", a time in milliseconds,
    // the first ten digits are taken as seconds and the remaining "123" is too short to match.
    while (RE2::FindAndConsume(&rest, pattern, &match)) {
        const auto seconds = to_number<std::int64_t>(match);
        if (!seconds) continue;
        const DateTime moment{chr::sys_seconds(chr::seconds(*seconds)), 0, 0};
        if (!latest || moment.utc > latest->utc) latest = moment;
    }
    return latest;
}

}  // namespace

utils::Result<DateTime> parse_date_time(const std::vector<std::string>& captures, std::optional<int> month_group,
                                        std::optional<int> day_group, bool has_hour, bool has_minute,
                                        bool has_second) {
    const auto year = to_number<std::int32_t>(captures.at(1));
    if (!year) return utils::Error("invalid digit found in string");
    std::uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (month_group) {
        const auto value = to_number<std::uint8_t>(captures.at(*month_group));
        if (!value) return utils::Error("invalid digit found in string");
        if (*value < 1 || *value > 12) return utils::Error("月份超出范围");
        month = *value;
    }
    if (day_group) {
        const auto value = to_number<std::uint8_t>(captures.at(*day_group));
        if (!value) return utils::Error("invalid digit found in string");
        if (*value < 1 || *value > 31) return utils::Error("日期超出范围");
        day = *value;
    }
    // Returns false only when the captured text is no number. A value at or above the limit
    // becomes 0 instead of failing, so hour 25 gives midnight while the date is kept.
    const auto clock_part = [&](bool wanted, int group, std::uint32_t limit, std::uint32_t& out) {
        if (!wanted) return true;
        const auto value = to_number<std::uint8_t>(captures.at(group));
        if (!value) return false;
        out = *value >= limit ? 0 : *value;
        return true;
    };
    if (!clock_part(has_hour, 5, 24, hour) || !clock_part(has_minute, 6, 60, minute) ||
        !clock_part(has_second, 7, 60, second))
        return utils::Error("invalid digit found in string");
    // The table's patterns accept years from 1900 to 2199, so this turns away 2101 to 2199.
    if (*year < 1900 || *year > 2100) return utils::Error("日期时间不在有效范围内");
    const chr::year_month_day ymd{chr::year(*year), chr::month(month), chr::day(day)};
    // The day check above allows up to 31 in every month; this one refuses dates such as 30
    // February.
    if (!ymd.ok()) return utils::Error("input is out of range");
    const chr::sys_seconds wall = chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second);
    // The same rule as a camera clock without an offset, so both sources agree on the moment.
    return from_zone_wall_clock(wall);
}

utils::Result<DateTime> try_get_time_inline(std::string_view input) {
    const std::string processed = normalise(input);
    const auto& patterns = compiled();
    for (std::size_t i = 0; i < ENTRY_COUNT; ++i) {
        const RE2& pattern = *patterns[i];
        const int groups = pattern.NumberOfCapturingGroups();
        // Slot 0 holds the whole match, so that index i is group i, as `parse_date_time` expects.
        std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups) + 1);
        if (!pattern.Match(processed, 0, processed.size(), RE2::UNANCHORED, pieces.data(), groups + 1)) continue;
        // Two leading digits do not tell which part is the year, so no date is guessed and only
        // the timestamp search remains.
        if (ENTRIES[i].stop) break;
        std::vector<std::string> captures;
        for (const auto& piece : pieces) captures.emplace_back(piece.data() ? std::string(piece) : std::string());
        auto parsed = parse_date_time(captures, ENTRIES[i].month, ENTRIES[i].day, ENTRIES[i].hour,
                                      ENTRIES[i].minute, ENTRIES[i].second);
        if (parsed) return parsed;
        // A date that matched but is invalid is not retried with shorter patterns: "20231301"
        // fails on month 13 and must not come back as some other date.
        break;
    }
    // A timestamp is an instant; it is kept at the local offset, as the file times are.
    if (auto stamp = latest_timestamp(processed)) return in_zone(stamp->utc);
    return utils::Error(std::string(NOT_FOUND));
}

}  // namespace tesvani::image_meta::timeparser
