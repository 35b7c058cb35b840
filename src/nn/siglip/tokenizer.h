#pragma once

#include "utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A reader of tokenizer definition files (the JSON form), limited to what SigLIP text models use:
// Unigram and BPE models (with byte fallback), the normalizers Sequence, Replace, Prepend,
// Lowercase, Strip, NFC/NFD/NFKC/NFKD and Precompiled, and the pre-tokenizers Metaspace,
// WhitespaceSplit and Sequence. Anything else is refused with a clear error.
namespace tesvani::nn::siglip::tokenizer {

class Tokenizer {
public:
    //! Parses a definition; fails on malformed JSON or an unsupported part.
    static utils::Result<Tokenizer> from_json(std::string_view json);
    //! Reads and parses a definition file.
    static utils::Result<Tokenizer> from_file(const std::string& path);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    //! Every encoding is padded on the right to exactly `length` ids with `pad_id`.
    void set_padding(size_t length, uint32_t pad_id);
    //! Adds tokens matched as a whole in the normalised text; known tokens keep their ids.
    void add_tokens(const std::vector<std::string>& tokens);
    //! Cuts every encoding to at most `max_length` ids, at the end.
    void set_truncation(size_t max_length);

    //! The ids of a text, without special-token templates. Read only: thread-safe.
    utils::Result<std::vector<uint32_t>> encode(std::string_view text) const;
    //! The ids of each text, in order.
    utils::Result<std::vector<std::vector<uint32_t>>> encode_batch(
        const std::vector<std::string>& texts) const;
    //! The id of a vocabulary or added token.
    std::optional<uint32_t> token_to_id(std::string_view token) const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tesvani::nn::siglip::tokenizer
