#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

// Login tokens given back by logout: refused from then on, until they would have expired anyway,
// also after a restart. Tokens are kept by their SHA-256 digest, never as they stand.
namespace tesvani::server::auth::revoked {

//! The data folder's file that keeps them.
constexpr std::string_view FILE_NAME = "revoked_tokens";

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
    //! Keeps the revocations in `file` from now on (mode 0600, rewritten whole on each change),
    //! after taking in those it holds; lines it cannot read are dropped. A failed write is logged.
    void keep_in(std::filesystem::path file);

private:
    // Writes tokens_ to file_; called with mutex_ held.
    void save() const;

    std::size_t capacity_;
    // guards tokens_ and file_
    mutable std::mutex mutex_;
    std::map<std::string, Clock::time_point, std::less<>> tokens_;
    std::optional<std::filesystem::path> file_;
};

//! The process's revoked tokens.
RevokedTokens& tokens();

}  // namespace tesvani::server::auth::revoked
