#pragma once

// Tiny tokenizer definitions for the tests, in the JSON form of real definition files.
namespace tesvani::nn::test {

// A SentencePiece-style Unigram tokenizer: ids 4 "▁a", 5 "▁cat", 8 "▁dog", 9 "s", 10 "▁the".
inline constexpr const char* UNIGRAM_TOKENIZER = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 0, "content": "<pad>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
    {"type": "Lowercase"}
  ]},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "post_processor": {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}], "pair": [], "special_tokens": {}},
  "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "model": {"type": "Unigram", "unk_id": 2, "byte_fallback": false, "vocab": [
    ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0], ["\u2581a", -3.0],
    ["\u2581cat", -4.0], ["\u2581c", -5.0], ["at", -5.0], ["\u2581dog", -4.0], ["s", -6.0],
    ["\u2581the", -3.5], ["o", -7.0], ["g", -7.0], ["d", -7.0], ["t", -7.0], ["h", -7.0],
    ["e", -7.0], ["c", -7.0], ["a", -7.0]
  ]}
})";

// A byte-fallback BPE tokenizer with the normalizer of Gemma-style definitions.
inline constexpr const char* BPE_TOKENIZER = R"({
  "added_tokens": [{"id": 0, "content": "<pad>", "normalized": false, "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "Prepend", "prepend": "\u2581"},
    {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}
  ]},
  "pre_tokenizer": null,
  "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
            "end_of_word_suffix": null, "fuse_unk": true, "byte_fallback": true,
            "vocab": {"<pad>": 0, "<eos>": 1, "<unk>": 2, "\u2581": 3, "h": 4, "i": 5, "\u2581h": 6,
                      "\u2581hi": 7, "<0xC3>": 8, "<0xA9>": 9},
            "merges": ["\u2581 h", ["\u2581h", "i"]]}
})";

}  // namespace tesvani::nn::test
