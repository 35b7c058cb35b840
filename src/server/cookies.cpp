/*
 * Looks for a cookie by name in the request's Cookie headers and builds the Set-Cookie values that
 * set or remove one. The lookup works on views into the header text and copies nothing; the
 * removal value takes its past date from http_date.
 */
#include "server/cookies.h"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <ctime>

namespace tesvani::server::cookies {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Builds the date from fixed English names, since strftime would follow the locale: t = 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t t) {
    constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                       months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool has_cookie(const Request& request, std::string_view name) {
    for (auto value : request.header_values("cookie")) {
        std::string_view rest = value;
        while (true) {
            // For "a=1; b=2" the first piece is "a=1"; the rest is then " b=2", which trim strips.
            // With no semicolon left, substr(0, npos) takes the whole remainder as the last piece.
            auto semi = rest.find(';');
            auto piece = trim(rest.substr(0, semi));
            auto eq = piece.find('=');
            // A piece without "=" is skipped, and names are compared case-sensitively.
            if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name) return true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return false;
}

std::string session_cookie(std::string_view name, std::string_view value) {
    // Strict: no request started by a page of another site carries the login.
    return fmt::format("{}={}; SameSite=Strict; Path=/", name, value);
}

std::string removal_cookie(std::string_view name) {
    auto year_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                          std::chrono::hours(24 * 365));
    return fmt::format("{}=; Max-Age=0; Expires={}", name, http_date(year_ago));
}

}  // namespace tesvani::server::cookies
