/*
 * Converts between bytes and unpadded Base64 text by regrouping bits, eight to a byte and six to a
 * character, with the same code for both alphabets. Decoding accepts exactly the texts that
 * encoding can produce, so it also serves as a validity check.
 */
#include "server/auth/base64.h"

namespace tesvani::server::auth::base64 {
namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view table(Alphabet alphabet) { return alphabet == Alphabet::Standard ? STANDARD : URL; }

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet) {
    auto chars = table(alphabet);
    std::string out;
    // Rounds 4n/3 up: one byte takes 2 characters, two take 3, three take 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
        out += chars[v & 63];
    }
    // The absent low bytes count as zero: a lone "A" (65) gives the indices 16 and 16, "QQ".
    auto rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        out += chars[(v >> 6) & 63];
    }
    return out;
}

// "QQ" gives "A"; "QR" leaves the bits 0001 over and is refused. An empty text gives an empty
// string.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet) {
    auto chars = table(alphabet);
    // A single character past a group of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto pos = chars.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        // Old bits fall off the top of the unsigned buffer, which does no harm: at most the low 12
        // are still needed.
        buffer = (buffer << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, so that every text has one decoding.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace tesvani::server::auth::base64
