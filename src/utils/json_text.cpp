#include "utils/json_text.h"

#include "utils/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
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

// Canonical text of stored JSON documents by their stored text. Only long texts are kept
// (feature vectors, EXIF blocks): parsing and writing them again is most of a page's time.
class StoredMemo {
public:
    static constexpr std::size_t MIN_LENGTH = 256;
    static constexpr std::size_t MAX_BYTES = 16 << 20;

    bool find(std::string_view stored, std::string& out) {
        std::lock_guard lock(mutex_);
        auto found = texts_.find(stored);
        if (found == texts_.end()) return false;
        out += found->second;
        return true;
    }

    void keep(std::string_view stored, std::string_view canonical) {
        std::lock_guard lock(mutex_);
        // Dropping everything when full is enough for a cache whose entries rebuild exactly.
        if (bytes_ + stored.size() + canonical.size() > MAX_BYTES) {
            texts_.clear();
            bytes_ = 0;
        }
        if (texts_.try_emplace(std::string(stored), canonical).second) {
            bytes_ += stored.size() + canonical.size();
        }
    }

    void reset() {
        std::lock_guard lock(mutex_);
        texts_.clear();
        bytes_ = 0;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Guards texts_ and bytes_.
    std::mutex mutex_;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> texts_;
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
