#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

// Slows down password guessing on shared albums: per album and caller address, five wrong
// passwords within 15 minutes block that address on that album, first for 60 s, then twice as
// long after every further block, up to an hour. A right password clears the record.
namespace tesvani::server::route::public_ {

//! Whether two texts are equal, in a time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

class PasswordThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t MAX_FAILURES = 5;
    static constexpr auto WINDOW = std::chrono::minutes(15);
    static constexpr auto FIRST_BLOCK = std::chrono::seconds(60);
    static constexpr auto LONGEST_BLOCK = std::chrono::hours(1);

    //! `capacity` bounds the records kept; the oldest goes when a new one needs room.
    explicit PasswordThrottle(std::size_t capacity = 4096) : capacity_(capacity) {}

    //! Whether `address` is blocked on the album (by its share key) at `now`.
    bool blocked(std::string_view album, std::string_view address, Clock::time_point now) const;
    //! Records a wrong password.
    void failure(std::string_view album, std::string_view address, Clock::time_point now);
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
    using Key = std::pair<std::string, std::string>;

    std::size_t capacity_;
    // Guards records_.
    mutable std::mutex mutex_;
    std::map<Key, Record, std::less<>> records_;
};

//! The process-wide throttle of the public routes.
PasswordThrottle& password_throttle();

}  // namespace tesvani::server::route::public_
