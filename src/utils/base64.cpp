/*
 * Converts between bytes and Base64 text. The decoder tries up to four readings of the same text,
 * from strict standard form to unpadded URL-safe form, and returns the first that succeeds. Each
 * attempt goes through one helper, which reports failure as a non-empty error string. Encoding is
 * independent of this and emits only the standard alphabet.
 */
#include "utils/base64.h"

#include "utils/log.h"

#include <array>

namespace tesvani::utils {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::utils";
constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Decoded {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

Decoded decode(std::string_view text, std::string_view alphabet, bool padded) {
    std::array<int, 256> value{};
    value.fill(-1);
    // Entries left at -1 mark bytes outside the alphabet, so one table lookup both translates and
    // validates.
    for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

    std::string_view body = text;
    if (padded) {
        if (text.size() % 4 != 0) return {{}, "Invalid padding"};
        std::size_t pad = 0;
        // At most two "=" are stripped; a third stays in the body and fails the table lookup
        // below.
        while (pad < 2 && body.ends_with('=')) {
            body.remove_suffix(1);
            ++pad;
        }
        if (pad > 0 && (body.size() + pad) % 4 != 0) return {{}, "Invalid padding"};
    }
    // One leftover character carries only 6 bits, too few for a byte.
    if (body.size() % 4 == 1) return {{}, "Invalid input length"};

    Decoded out;
    out.bytes.reserve(body.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const int v = value[static_cast<unsigned char>(body[i])];
        if (v < 0) return {{}, "Invalid byte " + std::to_string(static_cast<unsigned char>(body[i])) + ", offset " + std::to_string(i) + "."};
        // Old bits may shift out of the top; at most the low 12 are still needed here.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // "QQ==" leaves four zero bits after byte 65 and passes; "QR==" leaves 0001 and is refused.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return {{}, "Invalid last symbol"};
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_buff(std::string_view text) {
    auto first = decode(text, STANDARD, true);
    // Success is judged by the error text, so empty input yields an empty vector, not none.
    if (first.error.empty()) return std::move(first.bytes);
    log::info(LOG_TARGET, "base64 decode error: {}", first.error);
    const std::pair<std::string_view, bool> forms[] = {{STANDARD, false}, {URL_SAFE, true}, {URL_SAFE, false}};
    for (const auto& [alphabet, padded] : forms) {
        auto r = decode(text, alphabet, padded);
        if (r.error.empty()) return std::move(r.bytes);
    }
    return std::nullopt;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += STANDARD[(n >> shift) & 63];
    }
    const auto rest = bytes.size() - i;
    // A single byte 65 gives the indexes 16 and 16, hence "QQ==".
    if (rest == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out += STANDARD[(n >> 18) & 63];
        out += STANDARD[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += STANDARD[(n >> 18) & 63];
        out += STANDARD[(n >> 12) & 63];
        out += STANDARD[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace tesvani::utils
