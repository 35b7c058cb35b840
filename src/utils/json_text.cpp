#include "utils/json_text.h"

#include "utils/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tesvani::utils::json_text {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, or 0 (the same sequences the JSON
// library accepts: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        return k < text.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned lead = byte(i);
    if (lead >= 0xC2 && lead <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead == 0xED) return in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) {
        return in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (lead == 0xF4) {
        return in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A quick hash of a long text, eight bytes at a time on four lanes: the memo hashes every long
// stored value of a page (a 512-value vector is 5 KB), where the byte-wise standard hash took
// most of a faces page's time. Equal hashes are confirmed by comparing the texts.
std::uint64_t long_text_hash(std::string_view text) {
    constexpr std::uint64_t K = 0x9E3779B97F4A7C15ULL;
    std::uint64_t lanes[4] = {K, K ^ 1, K ^ 2, K ^ 3};
    const char* p = text.data();
    std::size_t left = text.size();
    const auto mix = [](std::uint64_t h, std::uint64_t word) {
        h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
        return h ^ (h >> 31);
    };
    while (left >= 32) {
        for (auto& lane : lanes) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            lane = mix(lane, word);
            p += 8;
        }
        left -= 32;
    }
    std::uint64_t h = mix(mix(lanes[0], lanes[1]), mix(lanes[2], lanes[3])) ^ text.size();
    while (left > 0) {
        std::uint64_t word = 0;
        const std::size_t n = left < 8 ? left : 8;
        std::memcpy(&word, p, n);
        h = mix(h, word);
        p += n;
        left -= n;
    }
    return mix(h, K);
}

// Canonical text of stored JSON documents by their stored text. Only long texts are kept
// (feature vectors, EXIF blocks): parsing and writing them again is most of a page's time.
// The lock covers the table look-up alone; the texts are hashed, compared and copied outside
// it, from entries that stay alive while a reader holds them.
class StoredMemo {
public:
    static constexpr std::size_t MIN_LENGTH = 256;
    static constexpr std::size_t MAX_BYTES = 16 << 20;

    bool find(std::string_view stored, std::string& out) {
        const std::uint64_t hash = long_text_hash(stored);
        // Texts that share a hash are rare: the first few are looked at, a later one is a miss
        // (written afresh, with the same bytes).
        std::array<std::shared_ptr<const Entry>, 4> candidates;
        {
            std::lock_guard lock(mutex_);
            auto [first, last] = texts_.equal_range(hash);
            for (std::size_t i = 0; first != last && i < candidates.size(); ++first, ++i) {
                candidates[i] = first->second;
            }
        }
        for (const auto& entry : candidates) {
            if (entry && entry->stored == stored) {
                out += entry->canonical;
                return true;
            }
        }
        return false;
    }

    void keep(std::string_view stored, std::string_view canonical) {
        const std::uint64_t hash = long_text_hash(stored);
        auto entry = std::make_shared<const Entry>(Entry{std::string(stored), std::string(canonical)});
        std::lock_guard lock(mutex_);
        // Dropping everything when full is enough for a cache whose entries rebuild exactly.
        if (bytes_ + stored.size() + canonical.size() > MAX_BYTES) {
            texts_.clear();
            bytes_ = 0;
        }
        auto [first, last] = texts_.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (it->second->stored == stored) return;
        }
        texts_.emplace(hash, std::move(entry));
        bytes_ += stored.size() + canonical.size();
    }

    void reset() {
        std::lock_guard lock(mutex_);
        texts_.clear();
        bytes_ = 0;
    }

private:
    struct Entry {
        std::string stored;
        std::string canonical;
    };
    // Guards texts_ and bytes_.
    std::mutex mutex_;
    std::unordered_multimap<std::uint64_t, std::shared_ptr<const Entry>> texts_;
    std::size_t bytes_ = 0;
};

StoredMemo& stored_memo() {
    static StoredMemo memo;
    return memo;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text, i);
            if (length == 0) {
                // The library's own replacement rules for broken sequences are subtle: it
                // writes this whole string.
                out.resize(start);
                out += dump(nlohmann::ordered_json(std::string(text)));
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
        plain = ++i;
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void append_integer(std::string& out, std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buffer{};
    // The library's own writer of doubles, so the digits are the same.
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

void append_value(std::string& out, const nlohmann::ordered_json& value) { out += dump(value); }

void append_stored(std::string& out, std::string_view stored) {
    const bool long_text = stored.size() >= StoredMemo::MIN_LENGTH;
    if (long_text && stored_memo().find(stored, out)) return;
    const std::size_t start = out.size();
    if (!utils::json::check_depth(stored)) {
        append_string(out, stored);
    } else {
        auto parsed = nlohmann::ordered_json::parse(stored, nullptr, false);
        if (parsed.is_discarded()) {
            append_string(out, stored);
        } else {
            out += dump(parsed);
        }
    }
    if (long_text) stored_memo().keep(stored, std::string_view(out).substr(start));
}

void reset_stored_memo() { stored_memo().reset(); }

}  // namespace tesvani::utils::json_text
