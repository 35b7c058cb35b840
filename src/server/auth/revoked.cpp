#include "server/auth/revoked.h"

#include <algorithm>

namespace tesvani::server::auth::revoked {

void RevokedTokens::revoke(std::string_view token, Clock::time_point expires) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second <= now; });
    if (tokens_.size() >= capacity_ && !tokens_.empty()) {
        tokens_.erase(std::min_element(tokens_.begin(), tokens_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    tokens_[std::string(token)] = expires;
}

bool RevokedTokens::is_revoked(std::string_view token, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    return it != tokens_.end() && it->second > now;
}

void RevokedTokens::allow(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (auto it = tokens_.find(token); it != tokens_.end()) tokens_.erase(it);
}

void RevokedTokens::clear() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

RevokedTokens& tokens() {
    static RevokedTokens cell;
    return cell;
}

}  // namespace tesvani::server::auth::revoked
