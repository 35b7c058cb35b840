#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Login tokens given back by logout: refused from then on, until they would have expired anyway.
namespace tesvani::server::auth::revoked {

class RevokedTokens {
public:
    using Clock = std::chrono::system_clock;
    //! `capacity` bounds the tokens kept; the one that expires first goes when a new one needs room.
    explicit RevokedTokens(std::size_t capacity = 4096) : capacity_(capacity) {}

    //! Refuses `token` until `expires`.
    void revoke(std::string_view token, Clock::time_point expires);
    bool is_revoked(std::string_view token, Clock::time_point now) const;
    //! Accepts `token` again: a login within the second of an earlier one gives the same token.
    void allow(std::string_view token);
    //! Forgets every token: the seam for tests.
    void clear();

private:
    std::size_t capacity_;
    // guards tokens_
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point, std::less<>> tokens_;
};

//! The process's revoked tokens.
RevokedTokens& tokens();

}  // namespace tesvani::server::auth::revoked
