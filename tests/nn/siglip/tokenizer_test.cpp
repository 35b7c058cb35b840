/*
 * Loads small tokenizer definitions from JSON and compares the ids they produce with values worked
 * out by hand. Unigram and byte-pair models, added tokens, padding, truncation and a binary
 * character map each run through from_json and then encode. Definitions that cannot be used must
 * be refused while loading, with a message that names the cause.
 */
#include "nn/siglip/tokenizer.h"

#include "nn/siglip/tokenizer_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tesvani::nn::siglip::tokenizer {
namespace {

Tokenizer parse(const char* json) {
    auto t = Tokenizer::from_json(json);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().describe());
    return std::move(t).value();
}

// A failed encode is recorded and yields an empty list, so the caller's comparison still runs.
std::vector<uint32_t> ids(const Tokenizer& t, const char* text) {
    auto out = t.encode(text);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().describe());
    return out ? *out : std::vector<uint32_t>{};
}

TEST(NnSiglipTokenizer, UnigramPicksTheBestSegmentation) {
    const Tokenizer t = parse(test::UNIGRAM_TOKENIZER);
    struct Case {
        const char* text;
        std::vector<uint32_t> expected;
    };
    // An id is the position in the vocabulary, and the highest sum of scores wins: for "cats", -4
    // - 6 = -10 beats -5 - 5 - 6 = -16. No closing </s> is expected, although the definition has a
    // template with one.
    const Case cases[] = {
        {"a cat", {4, 5}},
        {"The   CAT", {10, 5}},        // spaces collapsed, lower-cased
        {"cats", {5, 9}},              // ▁cat s beats ▁c at s
        {"xyz", {3, 2}},               // unknown characters fuse into one unknown token
        {"dog</s>a", {8, 1, 4}},       // a special token is kept whole
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(t, c.text), c.expected) << c.text;
}

// The vocabulary fills ids 0 to 18, so the two new tokens get 19 and 20, while <pad> and <unk>
// exist already and take no new id. "<EOS>" is found in its lower-cased form, and six pads fill
// the result up to 8.
TEST(NnSiglipTokenizer, AddedTokensPaddingAndTruncation) {
    Tokenizer t = parse(test::UNIGRAM_TOKENIZER);
    t.set_padding(8, 0);
    t.add_tokens({"<bos>", "<eos>", "<pad>", "<unk>"});
    t.set_truncation(8);
    EXPECT_EQ(t.token_to_id("<bos>"), 19u);
    EXPECT_EQ(t.token_to_id("<eos>"), 20u);
    EXPECT_EQ(t.token_to_id("<pad>"), 0u);
    EXPECT_EQ(ids(t, "<EOS> a"), (std::vector<uint32_t>{20, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ids(t, "a a a a a a a a a a"), std::vector<uint32_t>(8, 4));
}

// "hi" gets a leading ▁ and merges to ▁h, then ▁hi (7). The two bytes of é have tokens of their
// own, 8 and 9. The letter q has neither a piece nor a byte token, so both fuse into one unknown
// after the ▁.
TEST(NnSiglipTokenizer, BytePairsWithByteFallback) {
    const Tokenizer t = parse(test::BPE_TOKENIZER);
    EXPECT_EQ(ids(t, "hi"), (std::vector<uint32_t>{7}));
    EXPECT_EQ(ids(t, "hi \xC3\xA9"), (std::vector<uint32_t>{7, 3, 8, 9}));
    EXPECT_EQ(ids(t, "qq"), (std::vector<uint32_t>{3, 2}));
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to uint8_t matter where char is signed: a byte above 127 would otherwise
        // extend its sign over the neighbouring bits.
        const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        // One left-over byte gives two characters and "==", two bytes give three and "=".
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(NnSiglipTokenizer, PrecompiledCharsmapReplacesMappedCharacters) {
    // A one-key double-array trie: "A" -> the text at offset 0, "a".
    std::vector<uint32_t> units(322, 0);
    units[0] = 256u << 10;                           // root, children at 256 ^ byte
    // 256 ^ 'A' is 321, the last of the 322 units, and its leaf is at 320. 'B' would be looked up
    // at 322, just past the end, and must count as not mapped.
    units[256 ^ 'A'] = (1u << 10) | (1u << 8) | 'A';  // has a leaf at (256 ^ 'A') ^ 1
    units[(256 ^ 'A') ^ 1] = (1u << 31) | 0u;        // value 0
    std::string blob(4, '\0');
    const uint32_t size = uint32_t(units.size() * 4);
    std::memcpy(blob.data(), &size, 4);
    blob.append(reinterpret_cast<const char*>(units.data()), size);
    // The explicit length keeps the zero byte that ends the replacement text.
    blob.append("a\0", 2);
    const std::string json = R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": ")" +
                             base64(blob) +
                             R"("}, "pre_tokenizer": null, "model": {"type": "BPE", "vocab": {"a": 0, "B": 1, "<unk>": 2}, "merges": [], "unk_token": "<unk>"}})";
    const Tokenizer t = parse(json.c_str());
    EXPECT_EQ(ids(t, "ABA"), (std::vector<uint32_t>{0, 1, 0}));
}

TEST(NnSiglipTokenizer, UnsupportedOrBrokenDefinitionsAreClearErrors) {
    struct Case {
        const char* json;
        const char* needle;
    };
    // Each needle is only a part of the message. The id cases cover too large, negative,
    // fractional and 4294967296, one more than 32 bits hold.
    const Case cases[] = {
        {"", "parse"},
        {R"({"model": {"type": "Unigram", "vocab": []}} trailing)", "parse"},
        {R"({"model": {"type": "WordPiece", "vocab": {}}})", "unsupported tokenizer model: WordPiece"},
        {R"({"normalizer": {"type": "BertNormalizer"}, "model": {"type": "Unigram", "vocab": []}})",
         "unsupported normalizer: BertNormalizer"},
        {R"({"pre_tokenizer": {"type": "ByteLevel"}, "model": {"type": "Unigram", "vocab": []}})",
         "unsupported pre_tokenizer: ByteLevel"},
        {R"({"normalizer": null})", "no model"},
        {R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "tokenizer"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1e60}, "merges": []}})", "token id"},
        {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", "token id"},
        {R"({"model": {"type": "Unigram", "vocab": [["a", -1.0]], "unk_id": 4294967296}})", "token id"},
        {R"({"model": {"type": "Unigram", "vocab": []}, "added_tokens": [{"content": "x", "id": 0.5}]})",
         "token id"},
    };
    for (const auto& c : cases) {
        auto t = Tokenizer::from_json(c.json);
        ASSERT_TRUE(t.has_error()) << c.json;
        EXPECT_NE(t.error().describe().find(c.needle), std::string::npos) << t.error().describe();
    }
    // A Unigram model without an unknown token cannot encode an unknown character.
    auto strict = Tokenizer::from_json(R"({"model": {"type": "Unigram", "vocab": [["a", -1.0]]}})");
    ASSERT_TRUE(strict.has_value());
    // Loading succeeds; the error comes only when a character needs the absent token.
    EXPECT_TRUE(strict->encode("b").has_error());
}

}  // namespace
}  // namespace tesvani::nn::siglip::tokenizer
