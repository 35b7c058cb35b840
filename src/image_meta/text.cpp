/*
 * Converts and checks text one code point at a time. A single strict UTF-8 decoder serves
 * validation, lossy repair and trimming, while the UTF-16 conversion builds its output through the
 * UTF-8 encoder. The decoder reports malformed input as length 0, and each caller gives its own
 * answer to that: fail, put in a replacement character, or stop trimming. No state is kept between
 * calls.
 */
#include "image_meta/text.h"

namespace tesvani::image_meta::text {
namespace {

// Decodes one UTF-8 sequence at `at`; returns its length, 0 when malformed.
std::size_t decode_one(std::string_view bytes, std::size_t at, char32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char c = b(at);
    std::size_t len;
    char32_t min;
    if (c < 0x80) { cp = c; return 1; }
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and 0xf5 upwards only values past
    // 0x10ffff, so they end in the 0 below; `min` is for the overlong forms of the longer
    // sequences.
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; min = 0x80; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; min = 0x800; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (at + len > bytes.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(at + i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(at + i) & 0x3f);
    }
    // E0 9F BF decodes to 0x7ff, below the 0x800 that three bytes must reach, and ED A0 80 to the
    // surrogate 0xd800: both are refused.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    char32_t cp;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t len = decode_one(bytes, at, cp);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

std::optional<std::string> utf16_to_utf8(std::span<const std::uint8_t> bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    const auto unit = [&](std::size_t i) -> char32_t {
        return little_endian ? (bytes[2 * i] | (bytes[2 * i + 1] << 8)) : ((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    };
    const std::size_t count = bytes.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t u = unit(i);
        if (u >= 0xdc00 && u <= 0xdfff) return std::nullopt;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 >= count) return std::nullopt;
            const char32_t low = unit(i + 1);
            if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
            // The pair D83D DE00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600; the extra `++i`
            // steps over the low half.
            u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
            ++i;
        }
        append_utf8(out, u);
    }
    return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    char32_t cp;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t len = decode_one(bytes, at, cp);
        if (len == 0) {
            append_utf8(out, 0xfffd);
            // Only one byte is skipped, so a text cut off after E4 BD ends in two replacement
            // characters.
            ++at;
        } else {
            out.append(bytes.substr(at, len));
            at += len;
        }
    }
    return out;
}

// The result is a view into `text` and is valid only as long as the caller's bytes are.
std::string_view trim_whitespace(std::string_view text) {
    char32_t cp;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = decode_one(text, begin, cp);
        if (len == 0 || !is_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        const std::size_t len = decode_one(text, start, cp);
        // The sequence must reach exactly to `end`; otherwise stray continuation bytes follow it
        // and trimming stops there.
        if (len != end - start || !is_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tesvani::image_meta::text
