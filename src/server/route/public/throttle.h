#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Slows down password guessing on shared albums and the login: per album (or the login) and
// caller, five wrong passwords within 15 minutes block that caller there, first for 60 s, then
// twice as long after every further block, up to an hour. A right password clears the record.
// Past five wrong passwords on an album from anywhere within the window, a caller that has failed
// there itself waits a delay that grows from 1 s to a minute between attempts, so that many
// addresses guessing together are slowed as one; a caller with no failure of its own is not held,
// so the one who knows the password is never locked out by others.
namespace tesvani::server::route::public_ {

//! The caller as the throttle counts it: a loopback caller by the uid owning its socket ("uid
//! 1000"), or "loopback" when that is unknown, since every 127.x.y.z address is the same machine;
//! any other by its address.
std::string caller_source(std::string_view address, std::optional<unsigned> uid);

//! Whether two texts are equal, in a time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

class PasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MAX_FAILURES = 5;
    static constexpr auto WINDOW = std::chrono::minutes(15);
    static constexpr auto FIRST_BLOCK = std::chrono::seconds(60);
    static constexpr auto LONGEST_BLOCK = std::chrono::hours(1);
    static constexpr auto FIRST_DELAY = std::chrono::seconds(1);
    static constexpr auto LONGEST_DELAY = std::chrono::minutes(1);

    //! `capacity` bounds the records kept; the oldest goes when a new one needs room.
    explicit PasswordThrottle(std::size_t capacity = 4096) : capacity_(capacity) {}

    //! Whether `address` is blocked on the album (by its share key) at `now`.
    bool blocked(std::string_view album, std::string_view address, Clock::time_point now) const;
    //! Records a wrong password.
    void failure(std::string_view album, std::string_view address, Clock::time_point now);
    //! Takes one attempt: none when it may go on, and then it counts as a wrong password until
    //! `success` says otherwise, so that attempts made at once are counted as they arrive; else
    //! how long the caller waits.
    std::optional<Clock::duration> admit(std::string_view album, std::string_view address,
                                         Clock::time_point now);
    //! One attempt whose password was already compared (`right`): none when it was let through,
    //! else how long the caller waits. A wrong one counts at once; a right one clears the
    //! caller's record and counts nothing, so a page that sends it with many requests at once
    //! is never held for them.
    std::optional<Clock::duration> attempt(std::string_view album, std::string_view address,
                                           Clock::time_point now, bool right);
    //! Records a right password: the caller's record on that album goes.
    void success(std::string_view album, std::string_view address);
    //! The records kept.
    std::size_t size() const;
    //! Forgets every record: the seam for tests.
    void clear();

private:
    struct Record {
        Clock::time_point window_start;
        std::size_t failures = 0;
        Clock::time_point blocked_until;
        Clock::duration next_block = FIRST_BLOCK;
        Clock::time_point touched;
    };
    // Every caller's failures on one album.
    struct Spread {
        Clock::time_point window_start;
        std::size_t failures = 0;
        Clock::time_point next_attempt;
        Clock::duration delay = FIRST_DELAY;
    };
    using Key = std::pair<std::string, std::string>;

    // Called with mutex_ held.
    void count_failure(const Key& key, Clock::time_point now);
    // How long the caller waits before its next attempt, if it does. Called with mutex_ held.
    std::optional<Clock::duration> held(const Key& key, Clock::time_point now) const;

    std::size_t capacity_;
    // Guards records_ and spreads_.
    mutable std::mutex mutex_;
    std::map<Key, Record, std::less<>> records_;
    std::map<std::string, Spread, std::less<>> spreads_;
};

//! The process-wide throttle of the public routes.
PasswordThrottle& password_throttle();

}  // namespace tesvani::server::route::public_
