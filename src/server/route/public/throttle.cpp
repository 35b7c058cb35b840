/*
 * Counts wrong passwords in two tables under one mutex: a record per album and caller, whose fifth
 * failure blocks that caller, and a spread per album, which delays callers that have failed
 * before. `held` reads both tables and `count_failure` writes both, so whoever calls them takes
 * the lock first. An attempt runs either as `admit`, followed by `success` when the password
 * proves right, or as a single `attempt` once the password is compared.
 */
#include "server/route/public/throttle.h"

#include <algorithm>

namespace tesvani::server::route::public_ {

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited, so the time tells nothing of where they differ.
    const std::size_t n = std::max(a.size(), b.size());
    // Past its end the shorter text reads as zero bytes, so the lengths have to count on their
    // own: otherwise "ab" would equal "ab" followed by a zero byte.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool PasswordThrottle::blocked(std::string_view album, std::string_view address,
                               Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(Key{std::string(album), std::string(address)});
    return it != records_.end() && now < it->second.blocked_until;
}

std::string caller_source(std::string_view address, std::optional<unsigned> uid) {
    if (address.starts_with("::ffff:")) address.remove_prefix(7);
    const bool loopback = address.starts_with("127.") || address == "::1";
    if (!loopback) return std::string(address);
    return uid ? "uid " + std::to_string(*uid) : std::string("loopback");
}

void PasswordThrottle::failure(std::string_view album, std::string_view address,
                               Clock::time_point now) {
    std::lock_guard lock(mutex_);
    count_failure(Key{std::string(album), std::string(address)}, now);
}

std::optional<PasswordThrottle::Clock::duration> PasswordThrottle::admit(std::string_view album,
                                                                         std::string_view address,
                                                                         Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Key key{std::string(album), std::string(address)};
    // The check and the count share one lock: of six first attempts at the same moment, the fifth
    // sets the block and the sixth gets a wait of 60 s.
    if (auto wait = held(key, now)) return wait;
    count_failure(key, now);
    return std::nullopt;
}

std::optional<PasswordThrottle::Clock::duration> PasswordThrottle::attempt(std::string_view album,
                                                                           std::string_view address,
                                                                           Clock::time_point now,
                                                                           bool right) {
    std::lock_guard lock(mutex_);
    Key key{std::string(album), std::string(address)};
    // Comes before `right` is looked at, so a held caller gets the same answer for a right
    // password as for a wrong one.
    if (auto wait = held(key, now)) return wait;
    if (right) {
        records_.erase(key);
    } else {
        count_failure(key, now);
    }
    return std::nullopt;
}

std::optional<PasswordThrottle::Clock::duration> PasswordThrottle::held(const Key& key,
                                                                        Clock::time_point now) const {
    auto it = records_.find(key);
    if (it != records_.end() && now < it->second.blocked_until) return it->second.blocked_until - now;
    // Failed here before (in this window, or blocked once): held by the album's spread.
    const bool failed_before = it != records_.end() &&
                               ((now - it->second.window_start <= WINDOW && it->second.failures > 0) ||
                                it->second.next_block > FIRST_BLOCK);
    // A block sets `failures` back to 0, so the doubled `next_block` is what still marks a caller
    // that was blocked.
    if (auto spread = spreads_.find(key.first); failed_before && spread != spreads_.end() &&
                                                now - spread->second.window_start <= WINDOW &&
                                                now < spread->second.next_attempt) {
        return spread->second.next_attempt - now;
    }
    return std::nullopt;
}

void PasswordThrottle::count_failure(const Key& key, Clock::time_point now) {
    auto& spread = spreads_[key.first];
    // A window that has run out takes the grown delay with it, so the next series of failures
    // starts again at 1 s.
    if (now - spread.window_start > WINDOW) spread = Spread{now, 0, {}, FIRST_DELAY};
    // The fifth failure sets a delay of 1 s, later ones in the same window 2, 4, 8, 16, 32 and
    // then 60 s.
    if (++spread.failures >= MAX_FAILURES) {
        spread.next_attempt = now + spread.delay;
        spread.delay = std::min<Clock::duration>(spread.delay * 2, LONGEST_DELAY);
    }
    if (spreads_.size() > capacity_) {
        std::erase_if(spreads_, [&](const auto& entry) { return now - entry.second.window_start > WINDOW; });
    }
    auto it = records_.find(key);
    if (it == records_.end()) {
        if (records_.size() >= capacity_) {
            // Expired records go first; when none has, the one untouched longest makes room.
            std::erase_if(records_, [&](const auto& entry) {
                // A block can last an hour and outlive the window, so both must be over before a
                // record counts as expired.
                return now - entry.second.window_start > WINDOW && now >= entry.second.blocked_until;
            });
            if (records_.size() >= capacity_) {
                auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
                    return a.second.touched < b.second.touched;
                });
                records_.erase(oldest);
            }
        }
        it = records_.emplace(key, Record{now, 0, {}, FIRST_BLOCK, now}).first;
    }
    auto& record = it->second;
    record.touched = now;
    // Only the count starts over: `next_block` keeps its length, so a caller blocked before is
    // blocked for longer when it comes back and fails again.
    if (now - record.window_start > WINDOW) {
        record.window_start = now;
        record.failures = 0;
    }
    // Failures at 0, 10, 20, 30 and 40 s block until 100 s; five more within a window after that
    // block for 120 s, and so on up to an hour.
    if (++record.failures >= MAX_FAILURES) {
        record.blocked_until = now + record.next_block;
        record.next_block = std::min<Clock::duration>(record.next_block * 2, LONGEST_BLOCK);
        record.failures = 0;
        record.window_start = now;
    }
}

void PasswordThrottle::success(std::string_view album, std::string_view address) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(Key{std::string(album), std::string(address)});
    // With no record left there is no attempt to take back, and the spread keeps its count.
    if (it == records_.end()) return;
    records_.erase(it);
    // The attempt taken for it was no failure.
    if (auto spread = spreads_.find(album); spread != spreads_.end() && spread->second.failures > 0) {
        --spread->second.failures;
    }
}

void PasswordThrottle::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
    spreads_.clear();
}

std::size_t PasswordThrottle::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

PasswordThrottle& password_throttle() {
    static PasswordThrottle throttle;
    return throttle;
}

}  // namespace tesvani::server::route::public_
