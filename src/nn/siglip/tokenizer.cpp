/*
 * Turns text into token ids as described by a JSON tokenizer definition. from_json compiles the
 * definition once into closures for normalising and splitting, plus a unigram or BPE model. encode
 * then runs a text through them: cut out added tokens, normalise, cut again, split into pieces,
 * run the model, truncate, pad. The builders report bad input by error results or by throwing, and
 * from_json catches the JSON and token id exceptions, so they rely on being called from there. The
 * setters change state that encode reads, so they affect only later calls.
 */
#include "nn/siglip/tokenizer.h"

#include "utils/json.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <variant>

namespace tesvani::nn::siglip::tokenizer {
namespace {

using json = nlohmann::json;
using Normalizer = std::function<std::string(std::string)>;

// Subtracted from the lowest vocabulary score, so that one unknown character costs more than any
// single known piece.
constexpr double UNK_PENALTY = 10.0;

// Length in bytes of the UTF-8 sequence starting with `lead` (1 for stray continuation bytes).
size_t utf8_length(unsigned char lead) {
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2 >>
    // 4 is 0xE, so three. The result is never 0, which the loops that step by it need in order to
    // advance.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// Cuts the text into one view per UTF-8 character. The views point into the caller's buffer, so
// that buffer must outlive them.
std::vector<std::string_view> utf8_chars(std::string_view text) {
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < text.size();) {
        // A sequence cut off by the end of the text is clamped to the bytes that are left.
        const size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
        chars.push_back(text.substr(i, n));
        i += n;
    }
    return chars;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without moving the search forward, so the
    // loop would never end.
    if (from.empty()) return text;
    std::string out;
    size_t start = 0;
    // The search resumes behind the match in the source text, so inserted text is not scanned
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    for (size_t pos; (pos = text.find(from, start)) != std::string::npos; start = pos + from.size()) {
        out.append(text, start, pos - start);
        out.append(to);
    }
    out.append(text, start, std::string::npos);
    return out;
}

// Collects six bits per character and emits a byte as soon as eight are there. For "TWE=" the
// values 19 and 22 make 12 bits, whose top eight are 77 ('M'). The value 4 then joins the four
// bits left over and gives 97 ('a'), and the last two bits are dropped. Whitespace and other
// characters outside the alphabet are an error.
utils::Result<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return utils::Error("precompiled charsmap is not Base64");
        // Old bits fall off the top of the buffer; at most 12 bits are still pending at any time,
        // so nothing needed is lost.
        buffer = (buffer << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// The normalisation table of SentencePiece models: a double-array trie over UTF-8 keys whose
// values index NUL-terminated replacement texts.
class PrecompiledCharsmap {
public:
    // The blob holds a 4-byte trie size, then the trie as 32-bit units, then the replacement
    // texts. With a trie size of 8 there are two units, and the texts begin at byte 12.
    static utils::Result<PrecompiledCharsmap> parse(const std::string& blob) {
        if (blob.size() < 4) return utils::Error("precompiled charsmap is too short");
        uint32_t trie_size = 0;
        std::memcpy(&trie_size, blob.data(), 4);  // little-endian on every supported machine
        // The size test above keeps the subtraction from wrapping below zero, and this one keeps
        // the copy inside the blob.
        if (trie_size % 4 != 0 || size_t(trie_size) > blob.size() - 4) {
            return utils::Error("precompiled charsmap has a bad trie size");
        }
        PrecompiledCharsmap map;
        map.units_.resize(trie_size / 4);
        std::memcpy(map.units_.data(), blob.data() + 4, trie_size);
        map.normalized_ = blob.substr(4 + trie_size);
        return map;
    }

    std::string normalize(const std::string& text) const {
        std::string out;
        // Each UTF-8 character is looked up on its own. An empty replacement deletes the
        // character, whereas no replacement at all keeps it.
        for (auto ch : utf8_chars(text)) {
            if (auto replacement = transform(ch)) {
                out += *replacement;
            } else {
                out += ch;
            }
        }
        return out;
    }

private:
    std::optional<std::string_view> transform(std::string_view key) const {
        auto value = first_prefix_value(key);
        // The value is a byte position in normalized_; one beyond its end counts as no
        // replacement.
        if (!value || *value >= normalized_.size()) return std::nullopt;
        const size_t end = normalized_.find('\0', *value);
        // The text runs up to the next NUL, or to the end of the table if none follows. The view
        // points into normalized_ and is valid as long as this object.
        return std::string_view(normalized_).substr(*value, end == std::string::npos
                                                                ? std::string::npos
                                                                : end - *value);
    }

    // Walks the trie one key byte at a time and returns the value of the shortest prefix that has
    // one. Each step XORs the byte into the position, checks the unit found there, then XORs that
    // unit's offset to reach its children.
    std::optional<size_t> first_prefix_value(std::string_view key) const {
        // Positions are computed from table data, so each one is bounds-checked; a position
        // outside the table ends the lookup without a value.
        auto unit = [&](size_t pos) -> std::optional<uint32_t> {
            if (pos >= units_.size()) return std::nullopt;
            return units_[pos];
        };
        // The offset is the upper 22 bits, shifted left by 8 more when bit 9 is set. For 0x600 the
        // upper bits give 1 and bit 9 is set, so the offset is 256.
        auto offset = [](uint32_t u) { return size_t((u >> 10) << ((u & (1u << 9)) >> 6)); };
        auto root = unit(0);
        if (!root) return std::nullopt;
        size_t pos = offset(*root);
        for (unsigned char c : key) {
            pos ^= c;
            auto u = unit(pos);
            // The low byte must repeat the key byte, and bit 31 must be clear because it marks
            // units that hold a value rather than a label.
            if (!u || (*u & ((1u << 31) | 0xFFu)) != c) return std::nullopt;
            pos ^= offset(*u);
            // Bit 8 says that a key ends here; its value then sits in the unit at the new
            // position, in the low 31 bits.
            if ((*u >> 8) & 1u) {
                auto leaf = unit(pos);
                if (!leaf) return std::nullopt;
                return size_t(*leaf & ((1u << 31) - 1));
            }
        }
        return std::nullopt;
    }

    std::vector<uint32_t> units_;
    std::string normalized_;
};

std::string glib_transform(const std::string& text, const char* kind) {
    gchar* out = nullptr;
    const std::string_view k(kind);
    if (k == "Lowercase") {
        out = g_utf8_strdown(text.c_str(), gssize(text.size()));
    } else {
        // NFC is the mode left standing when none of the tests below matches.
        GNormalizeMode mode = G_NORMALIZE_DEFAULT_COMPOSE;
        if (k == "NFD") mode = G_NORMALIZE_DEFAULT;
        if (k == "NFKC") mode = G_NORMALIZE_ALL_COMPOSE;
        if (k == "NFKD") mode = G_NORMALIZE_ALL;
        out = g_utf8_normalize(text.c_str(), gssize(text.size()), mode);
    }
    if (out == nullptr) return text;  // invalid UTF-8 stays as it is
    // Copied before the buffer is released, since GLib allocates it and the caller has to free it.
    std::string result(out);
    g_free(out);
    return result;
}

std::string strip(std::string text, bool left, bool right) {
    // Covers the space and the ASCII controls from tab to carriage return; wider Unicode spaces
    // are kept.
    auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t begin = 0;
    size_t end = text.size();
    if (left)
        while (begin < end && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
    // If the left pass consumed a blank text entirely, begin already equals end, so this loop
    // stops at once and the result is empty.
    if (right)
        while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Compiles one normalizer description into a closure, calling itself for the parts of a Sequence.
// The closures own what they capture, because the JSON is gone by the time encode calls them.
// Missing or mistyped fields throw a JSON exception; an unknown type gives an error result, so a
// definition is refused rather than applied in part.
utils::Result<Normalizer> build_normalizer(const json& definition) {
    if (definition.is_null()) return Normalizer([](std::string s) { return s; });
    const std::string type = definition.value("type", "");
    if (type == "Sequence") {
        std::vector<Normalizer> steps;
        for (const auto& inner : definition.at("normalizers")) {
            auto step = build_normalizer(inner);
            if (!step) return std::move(step).error();
            steps.push_back(std::move(*step));
        }
        return Normalizer([steps](std::string s) {
            // The steps run in definition order, each on the output of the one before.
            for (const auto& step : steps) s = step(std::move(s));
            return s;
        });
    }
    if (type == "Replace") {
        const auto& pattern = definition.at("pattern");
        const std::string content = definition.at("content");
        // A literal "String" pattern takes precedence; otherwise "Regex" is required, and at
        // throws if it is missing.
        if (pattern.contains("String")) {
            const std::string from = pattern.at("String");
            return Normalizer([from, content](std::string s) { return replace_all(std::move(s), from, content); });
        }
        // std::function needs copyable captures and RE2 cannot be copied, so the copies share one
        // compiled pattern.
        auto regex = std::make_shared<const RE2>(pattern.at("Regex").get<std::string>());
        if (!regex->ok()) return utils::Error("unsupported Replace pattern: " + regex->error());
        return Normalizer([regex, content](std::string s) {
            RE2::GlobalReplace(&s, *regex, re2::StringPiece(content));
            return s;
        });
    }
    if (type == "Prepend") {
        const std::string prefix = definition.at("prepend");
        // An empty text stays empty instead of becoming a lone prefix.
        return Normalizer([prefix](std::string s) { return s.empty() ? s : prefix + s; });
    }
    if (type == "Strip") {
        const bool left = definition.value("strip_left", true);
        const bool right = definition.value("strip_right", true);
        return Normalizer([left, right](std::string s) { return strip(std::move(s), left, right); });
    }
    if (type == "Lowercase" || type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
        // The closure keeps a bare pointer to the name, so it has to point into this static list
        // and not into the local type. The list must name the same types as the condition above,
        // or the search would return end() and the dereference would be invalid.
        static const std::vector<std::string> kinds{"Lowercase", "NFC", "NFD", "NFKC", "NFKD"};
        const char* kind = std::find(kinds.begin(), kinds.end(), type)->c_str();
        return Normalizer([kind](std::string s) { return glib_transform(s, kind); });
    }
    if (type == "Precompiled") {
        const auto& charsmap = definition.at("precompiled_charsmap");
        // A null table is accepted and leaves the text unchanged.
        if (charsmap.is_null()) return Normalizer([](std::string s) { return s; });
        auto blob = base64_decode(charsmap.get<std::string>());
        if (!blob) return std::move(blob).error();
        auto map = PrecompiledCharsmap::parse(*blob);
        if (!map) return std::move(map).error();
        // Shared so that copying the closure does not copy the whole table.
        auto shared = std::make_shared<const PrecompiledCharsmap>(std::move(*map));
        return Normalizer([shared](std::string s) { return shared->normalize(s); });
    }
    return utils::Error("unsupported normalizer: " + type);
}

// Splits one segment into pre-tokens; `first` tells whether it starts the whole text.
using PreTokenizer = std::function<std::vector<std::string>(const std::string&, bool first)>;

// Compiles the splitting rules in the same way as build_normalizer. A null definition passes the
// segment on as a single piece.
utils::Result<PreTokenizer> build_pre_tokenizer(const json& definition) {
    if (definition.is_null()) {
        return PreTokenizer([](const std::string& s, bool) { return std::vector<std::string>{s}; });
    }
    const std::string type = definition.value("type", "");
    if (type == "Sequence") {
        std::vector<PreTokenizer> steps;
        for (const auto& inner : definition.at("pretokenizers")) {
            auto step = build_pre_tokenizer(inner);
            if (!step) return std::move(step).error();
            steps.push_back(std::move(*step));
        }
        return PreTokenizer([steps](const std::string& s, bool first) {
            std::vector<std::string> pieces{s};
            for (const auto& step : steps) {
                std::vector<std::string> next;
                for (size_t i = 0; i < pieces.size(); ++i) {
                    // Only the first piece of the opening segment still counts as the start of the
                    // text, so a later Metaspace step with scheme "first" does not prefix the
                    // others.
                    auto split = step(pieces[i], first && i == 0);
                    next.insert(next.end(), split.begin(), split.end());
                }
                pieces = std::move(next);
            }
            return pieces;
        });
    }
    if (type == "WhitespaceSplit") {
        return PreTokenizer([](const std::string& s, bool) {
            std::vector<std::string> pieces;
            std::istringstream in(s);
            // Stream extraction skips runs of whitespace, so no empty pieces arise and a blank
            // segment yields none.
            for (std::string word; in >> word;) pieces.push_back(word);
            return pieces;
        });
    }
    if (type == "Metaspace") {
        const std::string replacement = definition.value("replacement", "\u2581");
        std::string scheme = definition.value("prepend_scheme", "");
        // add_prefix_space counts only when prepend_scheme is missing or empty; with neither
        // given, the scheme is "always".
        if (scheme.empty()) scheme = definition.value("add_prefix_space", true) ? "always" : "never";
        if (scheme != "always" && scheme != "first" && scheme != "never") {
            return utils::Error("unsupported Metaspace prepend scheme: " + scheme);
        }
        const bool split = definition.value("split", true);
        return PreTokenizer([replacement, scheme, split](const std::string& s, bool first) {
            std::string text = replace_all(s, " ", replacement);
            const bool prepend = scheme == "always" || (scheme == "first" && first);
            // A text that already begins with the replacement, for instance because it began with
            // a space, does not get a second one.
            if (prepend && text.rfind(replacement, 0) != 0) text = replacement + text;
            std::vector<std::string> pieces;
            if (!split) {
                pieces.push_back(text);
                return pieces;
            }
            // Each piece begins with the replacement that preceded it.
            size_t start = 0;
            // Starting at 1 skips a marker at the very beginning. In "▁a▁b" each marker takes
            // three bytes, so the first hit is at byte 4, which yields "▁a" and leaves "▁b" for
            // the end. Two markers in a row give a piece with the marker alone.
            for (size_t pos = text.find(replacement, 1); pos != std::string::npos;
                 pos = text.find(replacement, pos + replacement.size())) {
                if (pos > start) pieces.push_back(text.substr(start, pos - start));
                start = pos;
            }
            if (start < text.size()) pieces.push_back(text.substr(start));
            return pieces;
        });
    }
    return utils::Error("unsupported pre_tokenizer: " + type);
}

// Vocabulary of a unigram model: each piece maps to its id and its score, and a higher score is
// better. max_piece_bytes limits how far encode_unigram looks ahead, so it must not be smaller
// than the longest piece.
struct Unigram {
    std::unordered_map<std::string, std::pair<uint32_t, double>> pieces;
    std::optional<uint32_t> unk_id;
    bool byte_fallback = false;
    size_t max_piece_bytes = 1;
    double unk_score = 0;
};

// Vocabulary and merge rules of a BPE model; a lower rank is merged earlier.
struct Bpe {
    std::unordered_map<std::string, uint32_t> vocab;
    std::unordered_map<std::string, size_t> ranks;  // "left right" -> rank
    std::optional<std::string> unk_token;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
};

using Model = std::variant<Unigram, Bpe>;

// Ids come from a downloaded file: a fraction, a negative or an oversized number is refused
// rather than narrowed into some other token.
struct BadDefinition : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t token_id(const json& value) {
    // The JSON parser stores whole numbers without a sign as unsigned, so 7 passes while -1, 1.5
    // and 4294967296 throw. from_json turns the exception into an error result.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        throw BadDefinition("token id is not a number from 0 to 4294967295: " + value.dump());
    }
    return static_cast<uint32_t>(value.get<uint64_t>());
}

// Reads the vocabulary into lookup tables for the encoder of the same type. Fields of the wrong
// shape throw, while an unknown model type or BPE option gives an error result.
utils::Result<Model> build_model(const json& definition) {
    const std::string type = definition.value("type", "");
    if (type == "Unigram") {
        Unigram model;
        double min_score = std::numeric_limits<double>::max();
        const auto& vocab = definition.at("vocab");
        // A unigram piece has no id of its own in the file: its position in the array is the id.
        for (size_t id = 0; id < vocab.size(); ++id) {
            const std::string piece = vocab[id].at(0);
            const double score = vocab[id].at(1);
            // emplace keeps the first entry if a piece is listed twice; the positions after it
            // still count as usual.
            model.pieces.emplace(piece, std::make_pair(uint32_t(id), score));
            model.max_piece_bytes = std::max(model.max_piece_bytes, piece.size());
            min_score = std::min(min_score, score);
        }
        if (definition.contains("unk_id") && !definition.at("unk_id").is_null()) {
            model.unk_id = token_id(definition.at("unk_id"));
        }
        model.byte_fallback = definition.value("byte_fallback", false);
        // With a lowest score of -14 an unknown character scores -24; an empty vocabulary gives
        // -10.
        model.unk_score = (vocab.empty() ? 0.0 : min_score) - UNK_PENALTY;
        return Model(std::move(model));
    }
    if (type == "BPE") {
        Bpe model;
        for (const auto& [token, id] : definition.at("vocab").items()) model.vocab.emplace(token, token_id(id));
        const auto& merges = definition.at("merges");
        for (size_t rank = 0; rank < merges.size(); ++rank) {
            const auto& merge = merges[rank];
            // A merge may be written as "a b" or as ["a", "b"]; both become the key "a b", the
            // form encode_bpe builds for its lookups.
            const std::string key = merge.is_string()
                                        ? merge.get<std::string>()
                                        : merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>();
            // The position is the rank, and a repeated merge keeps its earlier, stronger one.
            model.ranks.emplace(key, rank);
        }
        if (definition.contains("unk_token") && !definition.at("unk_token").is_null()) {
            model.unk_token = definition.at("unk_token").get<std::string>();
        }
        model.fuse_unk = definition.value("fuse_unk", false);
        model.byte_fallback = definition.value("byte_fallback", false);
        model.ignore_merges = definition.value("ignore_merges", false);
        // These options change how symbols are spelled in the vocabulary, so ignoring them would
        // give wrong ids without any error.
        for (const char* unsupported : {"continuing_subword_prefix", "end_of_word_suffix"}) {
            if (definition.contains(unsupported) && !definition.at(unsupported).is_null()) {
                return utils::Error(std::string("unsupported BPE option: ") + unsupported);
            }
        }
        return Model(std::move(model));
    }
    return utils::Error("unsupported tokenizer model: " + type);
}

// Byte-fallback ids of a piece, when every byte token exists.
template <typename Lookup>
std::optional<std::vector<uint32_t>> byte_ids(std::string_view piece, Lookup lookup) {
    // All or nothing: "é" needs both <0xC3> and <0xA9>, and if one is missing the caller falls
    // back to the unknown token.
    std::vector<uint32_t> ids;
    for (unsigned char c : piece) {
        // A name takes six characters and the terminating NUL, so eight bytes are enough.
        char name[8];
        std::snprintf(name, sizeof(name), "<0x%02X>", c);
        auto id = lookup(name);
        if (!id) return std::nullopt;
        ids.push_back(*id);
    }
    return ids;
}

// Finds the split of the text with the highest total score by dynamic programming over byte
// positions, then follows the links back from the end. With a = -3, b = -4 and ab = -5, position 2
// holds -5 from "ab"; going through "a" and "b" gives -7 and does not replace it. An empty text
// gives no ids.
utils::Result<std::vector<uint32_t>> encode_unigram(const Unigram& m, const std::string& text) {
    const size_t n = text.size();
    // The best way found to cover the text up to this position: its total score, and the start and
    // id of its last piece.
    struct Node {
        double score = -std::numeric_limits<double>::infinity();
        size_t start = 0;
        std::optional<uint32_t> id;  // absent: unknown piece
    };
    std::vector<Node> best(n + 1);
    best[0].score = 0;
    for (size_t i = 0; i < n; ++i) {
        // No path ends here, which is usual for positions inside a multi-byte character.
        if (best[i].score == -std::numeric_limits<double>::infinity()) continue;
        const size_t char_len = std::min(utf8_length(static_cast<unsigned char>(text[i])), n - i);
        bool single_char_known = false;
        for (size_t len = 1; len <= m.max_piece_bytes && i + len <= n; ++len) {
            auto it = m.pieces.find(text.substr(i, len));
            if (it == m.pieces.end()) continue;
            if (len == char_len) single_char_known = true;
            const double score = best[i].score + it->second.second;
            // The comparison is strict, so on equal scores the path found first stays.
            if (score > best[i + len].score) best[i + len] = {score, i, it->second.first};
        }
        // An unknown step covers one whole character and is offered only if that character is no
        // piece itself. Every reachable position thus has a way onward, and the end of the text is
        // always reached.
        if (!single_char_known) {
            const double score = best[i].score + m.unk_score;
            if (score > best[i + char_len].score) best[i + char_len] = {score, i, std::nullopt};
        }
    }
    std::vector<std::pair<size_t, std::optional<uint32_t>>> path;  // (start, id) from the end
    // Each start lies before its end, so the walk back stops at 0; the steps come out last first
    // and are reversed below.
    for (size_t end = n; end > 0; end = best[end].start) path.emplace_back(best[end].start, best[end].id);
    std::reverse(path.begin(), path.end());
    std::vector<uint32_t> ids;
    bool previous_unknown = false;
    for (size_t k = 0; k < path.size(); ++k) {
        const auto& [start, id] = path[k];
        if (id) {
            ids.push_back(*id);
            previous_unknown = false;
            continue;
        }
        // A step stores only its start; its end is the start of the next step, or the end of the
        // text for the last one.
        const size_t end = k + 1 < path.size() ? path[k + 1].first : n;
        const std::string_view piece(text.data() + start, end - start);
        if (m.byte_fallback) {
            // Byte tokens are ordinary vocabulary entries, looked up by name in the same table.
            auto bytes = byte_ids(piece, [&](std::string_view name) -> std::optional<uint32_t> {
                auto it = m.pieces.find(std::string(name));
                if (it == m.pieces.end()) return std::nullopt;
                return it->second.first;
            });
            if (bytes) {
                ids.insert(ids.end(), bytes->begin(), bytes->end());
                continue;
            }
        }
        if (!m.unk_id) return utils::Error("no unknown token for \"" + std::string(piece) + "\"");
        if (!previous_unknown) ids.push_back(*m.unk_id);  // consecutive unknowns fuse
        previous_unknown = true;
    }
    return ids;
}

// Starts from single characters and keeps merging the adjacent pair with the lowest rank until no
// pair has a rule. With "b c" at rank 0 and "a b" at rank 1, "abc" becomes "a", "bc" and stops
// there unless "a bc" is a rule as well. An empty word gives no ids.
utils::Result<std::vector<uint32_t>> encode_bpe(const Bpe& m, const std::string& word) {
    // Despite its name, the flag only adds a shortcut: a word found whole in the vocabulary is
    // returned at once, and any other word is still merged below.
    if (m.ignore_merges) {
        if (auto it = m.vocab.find(word); it != m.vocab.end()) return std::vector<uint32_t>{it->second};
    }
    std::vector<std::string> symbols;
    for (auto ch : utf8_chars(word)) symbols.emplace_back(ch);
    while (symbols.size() > 1) {
        size_t best_rank = std::numeric_limits<size_t>::max();
        size_t best_at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = m.ranks.find(symbols[i] + " " + symbols[i + 1]);
            // Among equal pairs the strict comparison picks the leftmost.
            if (it != m.ranks.end() && it->second < best_rank) {
                best_rank = it->second;
                best_at = i;
            }
        }
        if (best_rank == std::numeric_limits<size_t>::max()) break;
        // One pair is joined per round, and all pairs are then ranked again, since the new symbol
        // may form a stronger pair with its neighbours. Each round removes a symbol, so the loop
        // ends.
        symbols[best_at] += symbols[best_at + 1];
        symbols.erase(symbols.begin() + long(best_at) + 1);
    }
    std::vector<uint32_t> ids;
    bool previous_unknown = false;
    for (const auto& symbol : symbols) {
        if (auto it = m.vocab.find(symbol); it != m.vocab.end()) {
            ids.push_back(it->second);
            previous_unknown = false;
            continue;
        }
        if (m.byte_fallback) {
            auto bytes = byte_ids(symbol, [&](std::string_view name) -> std::optional<uint32_t> {
                auto it = m.vocab.find(std::string(name));
                if (it == m.vocab.end()) return std::nullopt;
                return it->second;
            });
            if (bytes) {
                ids.insert(ids.end(), bytes->begin(), bytes->end());
                previous_unknown = false;
                continue;
            }
        }
        const auto unk = m.unk_token ? m.vocab.find(*m.unk_token) : m.vocab.end();
        // An unknown token that is not configured, or is missing from the vocabulary, makes the
        // whole word fail instead of dropping the symbol.
        if (unk == m.vocab.end()) return utils::Error("no unknown token for \"" + symbol + "\"");
        // With fuse_unk, two unknown symbols in a row give one id; without it they give two.
        if (!(m.fuse_unk && previous_unknown)) ids.push_back(unk->second);
        previous_unknown = true;
    }
    return ids;
}

// A token matched as a whole in the text instead of going through the model. The normalized flag
// decides whether encode looks for it before or after normalisation.
struct AddedToken {
    std::string content;
    uint32_t id = 0;
    bool normalized = false;
};

// A part of the text: either a matched added token or text still to tokenise.
struct Segment {
    // For a matched token this is its content, and id is set; such a segment skips normaliser,
    // splitter and model.
    std::string text;
    std::optional<uint32_t> id;
    // encode only compares this with 0, to tell whether a segment opens the text.
    size_t offset = 0;  // where the raw segment began in the input
};

// Splits each text segment at the leftmost, longest occurrence of the given tokens.
std::vector<Segment> split_added(std::vector<Segment> segments,
                                 const std::vector<std::pair<std::string, uint32_t>>& tokens) {
    // Without tokens the segments pass through unchanged, even an empty one; the loop below drops
    // empty text.
    if (tokens.empty()) return segments;
    std::vector<Segment> out;
    for (auto& segment : segments) {
        if (segment.id) {
            out.push_back(std::move(segment));
            continue;
        }
        const std::string& s = segment.text;
        size_t start = 0;
        size_t i = 0;
        while (i < s.size()) {
            const std::pair<std::string, uint32_t>* match = nullptr;
            for (const auto& token : tokens) {
                // An empty token is skipped because its match would not move the position forward.
                // With tokens "<a>" and "<a>b", the text "x<a>b" splits into "x" and "<a>b", as
                // the longer match wins.
                if (!token.first.empty() && s.compare(i, token.first.size(), token.first) == 0 &&
                    (match == nullptr || token.first.size() > match->first.size())) {
                    match = &token;
                }
            }
            if (match == nullptr) {
                ++i;
                continue;
            }
            // Text before the match is emitted only if there is some, so adjacent tokens leave no
            // empty segment between them.
            if (i > start) out.push_back({s.substr(start, i - start), std::nullopt, segment.offset + start});
            out.push_back({match->first, match->second, segment.offset + i});
            i += match->first.size();
            start = i;
        }
        if (start < s.size()) out.push_back({s.substr(start), std::nullopt, segment.offset + start});
    }
    return out;
}

}  // namespace

// Holds the compiled definition together with the settings made later through the setters. Absent
// padding or truncation means that encode skips that step.
struct Tokenizer::Impl {
    Normalizer normalizer;
    PreTokenizer pre_tokenizer;
    Model model;
    std::vector<AddedToken> added;
    std::optional<size_t> padding_length;
    uint32_t pad_id = 0;
    std::optional<size_t> truncation;

    // Searches the model vocabulary only; token_to_id looks through the added tokens first.
    std::optional<uint32_t> vocab_id(std::string_view token) const {
        if (const auto* u = std::get_if<Unigram>(&model)) {
            auto it = u->pieces.find(std::string(token));
            if (it != u->pieces.end()) return it->second.first;
            return std::nullopt;
        }
        const auto& b = std::get<Bpe>(model);
        auto it = b.vocab.find(std::string(token));
        if (it != b.vocab.end()) return it->second;
        return std::nullopt;
    }

    size_t vocab_size() const {
        if (const auto* u = std::get_if<Unigram>(&model)) return u->pieces.size();
        return std::get<Bpe>(model).vocab.size();
    }

    utils::Result<std::vector<uint32_t>> run_model(const std::string& piece) const {
        if (const auto* u = std::get_if<Unigram>(&model)) return encode_unigram(*u, piece);
        return encode_bpe(std::get<Bpe>(model), piece);
    }
};

// The moves and the destructor are defined here because deleting an Impl through a unique_ptr
// needs the complete type. A moved-from tokenizer holds no Impl and may only be assigned to or
// destroyed.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

utils::Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
    // Nested normalizers and pre-tokenizers are built recursively.
    if (auto depth = utils::json::check_depth(text); !depth) {
        return std::move(depth).error().context("parse tokenizer definition");
    }
    json definition;
    try {
        definition = json::parse(text);
    } catch (const json::exception& e) {
        return utils::Error(e.what()).context("parse tokenizer definition");
    }
    // Everything that reads fields runs inside this block, so exceptions from the builders and
    // from token_id come back as error results and no half-built tokenizer escapes.
    try {
        auto impl = std::make_unique<Impl>();
        // A missing entry is replaced by null, which both builders treat as a step that changes
        // nothing.
        auto normalizer = build_normalizer(definition.value("normalizer", json()));
        if (!normalizer) return std::move(normalizer).error();
        auto pre_tokenizer = build_pre_tokenizer(definition.value("pre_tokenizer", json()));
        if (!pre_tokenizer) return std::move(pre_tokenizer).error();
        if (!definition.contains("model")) return utils::Error("tokenizer definition has no model");
        auto model = build_model(definition.at("model"));
        if (!model) return std::move(model).error();
        impl->normalizer = std::move(*normalizer);
        impl->pre_tokenizer = std::move(*pre_tokenizer);
        impl->model = std::move(*model);
        for (const auto& token : definition.value("added_tokens", json::array())) {
            impl->added.push_back({token.at("content").get<std::string>(), token_id(token.at("id")),
                                   token.value("normalized", false)});
        }
        return Tokenizer(std::move(impl));
    } catch (const json::exception& e) {
        return utils::Error(e.what()).context("read tokenizer definition");
    } catch (const BadDefinition& e) {
        return utils::Error(e.what()).context("read tokenizer definition");
    }
}

utils::Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return utils::Error("cannot read " + path);
    std::ostringstream text;
    // An empty file yields an empty string, which then fails as a parse error with the path added.
    text << in.rdbuf();
    auto tokenizer = from_json(text.str());
    if (!tokenizer) return std::move(tokenizer).error().context("tokenizer " + path);
    return tokenizer;
}

// Only lengthens short rows. A fixed row length also needs set_truncation with the same value.
void Tokenizer::set_padding(size_t length, uint32_t pad_id) {
    impl_->padding_length = length;
    impl_->pad_id = pad_id;
}

void Tokenizer::add_tokens(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        const bool present = std::any_of(impl_->added.begin(), impl_->added.end(),
                                          [&](const AddedToken& a) { return a.content == token; });
        // A token already listed keeps its id and its normalized flag, so adding it again has no
        // effect.
        if (present) continue;
        uint32_t id = 0;
        if (auto known = impl_->vocab_id(token)) {
            id = *known;
        } else {
            id = uint32_t(impl_->vocab_size());
            // A new id lies above the vocabulary size and all added ids: with 100 vocabulary
            // entries and added ids 100 and 101, the next one is 102.
            for (const auto& a : impl_->added) id = std::max(id, a.id + 1);
        }
        // Marked as normalized, so it is searched for in the text after normalisation.
        impl_->added.push_back({token, id, true});
    }
}

void Tokenizer::set_truncation(size_t max_length) { impl_->truncation = max_length; }

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    for (const auto& a : impl_->added) {
        if (a.content == token) return a.id;
    }
    return impl_->vocab_id(token);
}

utils::Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text) const {
    std::vector<std::pair<std::string, uint32_t>> raw_tokens;
    std::vector<std::pair<std::string, uint32_t>> normalized_tokens;
    for (const auto& a : impl_->added) {
        if (a.normalized) {
            // These tokens are compared with normalised text, so their content takes the same
            // path: under Lowercase, "<EOS>" is searched for as "<eos>".
            normalized_tokens.emplace_back(impl_->normalizer(a.content), a.id);
        } else {
            raw_tokens.emplace_back(a.content, a.id);
        }
    }
    // Tokens that are not normalized are cut out first, while the text still has its original
    // bytes; afterwards the normaliser could have changed them.
    auto segments = split_added({Segment{std::string(text), std::nullopt, 0}}, raw_tokens);
    for (auto& segment : segments) {
        // Matched tokens keep their text and id; only the parts in between are normalised.
        if (!segment.id) segment.text = impl_->normalizer(std::move(segment.text));
    }
    segments = split_added(std::move(segments), normalized_tokens);
    std::vector<uint32_t> ids;
    for (const auto& segment : segments) {
        if (segment.id) {
            ids.push_back(*segment.id);
            continue;
        }
        // Scheme "first" of Metaspace applies only to a segment at offset 0, so text that follows
        // an opening added token gets no prefix from it.
        for (const auto& piece : impl_->pre_tokenizer(segment.text, segment.offset == 0)) {
            auto piece_ids = impl_->run_model(piece);
            if (!piece_ids) return std::move(piece_ids).error();
            ids.insert(ids.end(), piece_ids->begin(), piece_ids->end());
        }
    }
    // Truncation keeps the front of the row and comes before padding. With a limit of 10 and a
    // padding length of 64, the row has 64 ids; in the reverse order it would end with 10.
    if (impl_->truncation && ids.size() > *impl_->truncation) ids.resize(*impl_->truncation);
    if (impl_->padding_length && ids.size() < *impl_->padding_length) {
        ids.resize(*impl_->padding_length, impl_->pad_id);
    }
    return ids;
}

// Row i belongs to text i. The first text that fails makes the whole batch fail, so callers never
// get a partial result.
utils::Result<std::vector<std::vector<uint32_t>>> Tokenizer::encode_batch(
    const std::vector<std::string>& texts) const {
    std::vector<std::vector<uint32_t>> rows;
    rows.reserve(texts.size());
    for (const auto& text : texts) {
        auto ids = encode(text);
        if (!ids) return std::move(ids).error();
        rows.push_back(std::move(*ids));
    }
    return rows;
}

}  // namespace tesvani::nn::siglip::tokenizer
