// Raw bytes as a tokenizer definition that comes with a downloaded text model; an accepted one
// then encodes a short text.
#include "nn/siglip/tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tokenizer = tesvani::nn::siglip::tokenizer::Tokenizer::from_json(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (tokenizer) (void)tokenizer->encode("a photo of a Cat, 2024!");
    return 0;
}
