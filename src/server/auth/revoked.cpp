/*
 * Keeps the digests of logged-out tokens with their expiry times in a map and mirrors that map to
 * a private file. A lookup hashes the token and compares the expiry with the given time; revoking
 * or allowing a token changes the map and then rewrites the file under the same mutex. Mirroring
 * starts with keep_in, so changes made before it stay in memory until a later save.
 */
#include "server/auth/revoked.h"

#include "server/auth/private_file.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tesvani::server::auth::revoked {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::auth::revoked";

std::string digest_of(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // Kept as it stands rather than lost: the file is the user's alone.
        return std::string(token);
    }
    // Two digits for each byte, zero-padded (0x0a gives "0a"), so the 32 bytes of SHA-256 make the
    // 64 characters is_digest asks for.
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

bool is_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void RevokedTokens::revoke(std::string_view token, Clock::time_point expires) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second <= now; });
    // Expired entries are gone by now, so a live one is given up only when the map is still full:
    // with capacity 4096 and 4096 live entries, one leaves and the new one makes 4096 again. The
    // empty check matters for capacity 0, where min_element would return end().
    if (tokens_.size() >= capacity_ && !tokens_.empty()) {
        tokens_.erase(std::min_element(tokens_.begin(), tokens_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    tokens_[digest_of(token)] = expires;
    save();
}

bool RevokedTokens::is_revoked(std::string_view token, Clock::time_point now) const {
    const auto digest = digest_of(token);
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(digest);
    // An entry whose expiry equals `now` no longer counts, in line with the `<=` that purges it in
    // revoke.
    return it != tokens_.end() && it->second > now;
}

void RevokedTokens::allow(std::string_view token) {
    const auto digest = digest_of(token);
    std::lock_guard lock(mutex_);
    if (auto it = tokens_.find(digest); it != tokens_.end()) {
        tokens_.erase(it);
        save();
    }
}

void RevokedTokens::clear() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

void RevokedTokens::keep_in(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string digest;
        long long seconds = 0;
        if (!(fields >> digest >> seconds) || !is_digest(digest)) continue;
        const auto expires = Clock::time_point(std::chrono::seconds(seconds));
        // emplace leaves an entry already in memory as it is, and of two lines with the same
        // digest the first wins.
        if (expires > now) tokens_.emplace(digest, expires);
    }
    file_ = std::move(file);
}

void RevokedTokens::save() const {
    if (!file_) return;
    std::string text;
    for (const auto& [digest, expires] : tokens_) {
        text += fmt::format("{} {}\n", digest,
                            std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
    }
    if (auto written = settings::write_private(*file_, text); !written) {
        utils::log::warn(LOG_TARGET, "a logout holds only until the program ends: {}", written.error().describe());
    }
}

RevokedTokens& tokens() {
    static RevokedTokens cell;
    return cell;
}

}  // namespace tesvani::server::auth::revoked
