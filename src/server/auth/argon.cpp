/*
 * Turns passwords into self-describing PHC texts and checks passwords against them with Argon2.
 * Hashing decodes the key text to the salt bytes, runs Argon2id and writes the costs, the key text
 * and the encoded output into one string. Checking goes the other way: it parses the string,
 * recomputes the output from the settings found there and compares the bytes. The process-wide key
 * is derived on first use and serves only hashing; checking takes the salt from the stored text,
 * so a hash made under another key can still match.
 */
#include "server/auth/argon.h"

#include "server/auth/base64.h"
#include "server/auth/settings.h"

#include <argon2.h>
#include <fmt/core.h>

#include <charconv>
#include <vector>

namespace tesvani::server::auth::argon {
namespace {

// These costs are written into each new hash and also stand in for an m, t or p that a parsed hash
// leaves out, so changing them changes the result for such a hash.
constexpr std::uint32_t MEMORY_KIB = 19456;
constexpr std::uint32_t PASSES = 2;
constexpr std::uint32_t LANES = 1;
constexpr std::size_t OUTPUT_BYTES = 32;
// 32 characters of six bits make 192 bits, exactly 24 salt bytes, so a key drawn from the alphabet
// never leaves bits over for the decoder to refuse.
constexpr std::size_t KEY_LENGTH = 32;

struct Phc {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params;
    std::string salt;
    std::optional<std::string> output;  // decoded bytes
};

bool is_ident(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool is_b64_text(std::string_view s) {
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '.' || c == '-')) {
            return false;
        }
    }
    return true;
}

// The whole text must be a decimal number that fits: "19" gives 19, while "", "19x", "-1" and
// "4294967296" give none.
std::optional<std::uint32_t> to_u32(std::string_view s) {
    std::uint32_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return out;
}

// Splits at each "$", then consumes the fields in order; everything after the algorithm is
// optional. "$argon2id$v=19$m=19456,t=2,p=1$salt$output" gives five fields.
utils::Result<Phc> parse_phc(std::string_view text) {
    if (text.empty() || text.front() != '$') return utils::Error("missing leading `$`");
    std::vector<std::string_view> fields;
    text.remove_prefix(1);
    while (true) {
        auto pos = text.find('$');
        fields.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) break;
        text.remove_prefix(pos + 1);
    }
    Phc phc;
    std::size_t i = 0;
    if (!is_ident(fields[i])) return utils::Error("invalid algorithm identifier");
    phc.algorithm = fields[i++];
    if (i < fields.size() && fields[i].substr(0, 2) == "v=") {
        auto v = to_u32(fields[i].substr(2));
        if (!v) return utils::Error("invalid version");
        phc.version = v;
        ++i;
    }
    // An "=" marks the parameter list, since neither a salt nor an output may contain one.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        std::string_view list = fields[i++];
        while (true) {
            auto comma = list.find(',');
            auto item = list.substr(0, comma);
            auto eq = item.find('=');
            if (eq == std::string_view::npos || !is_ident(item.substr(0, eq)) ||
                item.size() - eq - 1 == 0 || !is_b64_text(item.substr(eq + 1))) {
                return utils::Error("invalid parameter");
            }
            phc.params.emplace_back(item.substr(0, eq), item.substr(eq + 1));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    if (i < fields.size()) {
        auto salt = fields[i++];
        if (salt.size() < 4 || salt.size() > 64 || !is_b64_text(salt)) return utils::Error("invalid salt");
        phc.salt = salt;
    }
    if (i < fields.size()) {
        auto output = base64::decode(fields[i++], base64::Alphabet::Standard);
        if (!output) return utils::Error("invalid output encoding");
        phc.output = std::move(*output);
    }
    if (i < fields.size()) return utils::Error("too many fields");
    return phc;
}

// Collects the differences of all bytes before answering, so the time taken does not tell where
// the first mismatch lies.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

std::string derive_key(std::string_view configured) {
    std::string key(configured);
    // "abc" becomes "abc" followed by 29 zeros; a text of 40 characters keeps its first 32.
    if (key.size() != KEY_LENGTH) key = (key + std::string(64, '0')).substr(0, KEY_LENGTH);
    // The key is the salt text of every hash: a character outside the Base64 alphabet ("-",
    // "=", any non-ASCII byte) would make every login fail, so it stands for a letter of it.
    constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (auto& c : key) {
        if (ALPHABET.find(c) == std::string_view::npos) {
            // The cast keeps the index from going negative where char is signed. "-" (45) becomes
            // "t" and "=" (61) becomes "9".
            c = ALPHABET[static_cast<unsigned char>(c) % ALPHABET.size()];
        }
    }
    return key;
}

const std::string& secret_key() {
    // Initialized by the first call, once even with several threads; a setting changed later does
    // not reach it.
    static const std::string KEY = derive_key(settings::hashing_key());
    return KEY;
}

utils::Result<std::string> hash_password(std::string_view password, std::string_view key) {
    auto salt = base64::decode(key, base64::Alphabet::Standard);
    // The same length bounds as in `parse_phc`: a salt text outside them could not be parsed back.
    if (!salt || key.size() < 4 || key.size() > 64) {
        return utils::Error("the hashing key is not a valid salt: use letters, digits, + and /");
    }
    std::string output(OUTPUT_BYTES, '\0');
    int rc = argon2_hash(PASSES, MEMORY_KIB, LANES, password.data(), password.size(), salt->data(),
                         salt->size(), output.data(), output.size(), nullptr, 0, Argon2_id,
                         ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return utils::Error(fmt::format("argon2: {}", argon2_error_message(rc)));
    // The key goes in as text, not encoded again. The literal 19 is ARGON2_VERSION_13 (0x13) in
    // decimal and must change along with it.
    return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", MEMORY_KIB, PASSES, LANES, key,
                       base64::encode(output, base64::Alphabet::Standard));
}

utils::Result<std::string> hash_password(std::string_view password) {
    return hash_password(password, secret_key());
}

// Only a text that does not parse is an error; an unknown algorithm or version, a bad number, a
// cost out of range or a failed computation counts as no match.
utils::Result<bool> verify(std::string_view hash, std::string_view password) {
    auto phc = parse_phc(hash);
    if (!phc) return utils::Error(fmt::format("密码hash解析失败: {}", phc.error().describe()));
    argon2_type type;
    if (phc->algorithm == "argon2d") {
        type = Argon2_d;
    } else if (phc->algorithm == "argon2i") {
        type = Argon2_i;
    } else if (phc->algorithm == "argon2id") {
        type = Argon2_id;
    } else {
        return false;
    }
    auto version = phc->version.value_or(ARGON2_VERSION_13);
    if (version != ARGON2_VERSION_13 && version != ARGON2_VERSION_10) return false;
    std::uint32_t m = MEMORY_KIB, t = PASSES, p = LANES;
    // Unknown names are ignored, and of a repeated name the last value counts.
    for (const auto& [name, value] : phc->params) {
        auto number = to_u32(value);
        if (name == "m" || name == "t" || name == "p") {
            if (!number) return false;
            (name == "m" ? m : name == "t" ? t : p) = *number;
        }
    }
    if (!phc->output || phc->salt.empty()) return false;
    auto salt = base64::decode(phc->salt, base64::Alphabet::Standard);
    if (!salt) return false;
    // Refuse parameters that would make a request allocate or spin without bound.
    if (m > 4u * 1024 * 1024 || t > 64 || p == 0 || p > 64 || phc->output->size() < 4 ||
        phc->output->size() > 64) {
        return false;
    }
    // Argon2 mixes the output length into its result, so exactly the stored length must be asked
    // for.
    std::string computed(phc->output->size(), '\0');
    int rc = argon2_hash(t, m, p, password.data(), password.size(), salt->data(), salt->size(),
                         computed.data(), computed.size(), nullptr, 0, type,
                         static_cast<argon2_version>(version));
    if (rc != ARGON2_OK) return false;
    return constant_time_equal(computed, *phc->output);
}

}  // namespace tesvani::server::auth::argon
