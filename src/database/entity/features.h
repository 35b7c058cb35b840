#pragma once

#include "database/entity/types.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database::entity {

//! A JSON array of numbers as 32-bit floats, in order; anything else (an object, a string,
//! null, an array holding a non-number, text that is not JSON) gives none. Never fails.
std::optional<std::vector<float>> decode_features(const Json& column);

//! As `decode_features` on JSON text, writing the values into `out` as far as it reaches;
//! returns how many numbers the array holds (possibly more than `out` took), none when the
//! text is not an array of numbers.
std::optional<std::size_t> decode_features_into(std::string_view text, std::span<float> out);

//! As `decode_features` on JSON text, into `out`, whose memory is reused; false (and `out`
//! empty) when the text is not an array of numbers.
bool decode_features_to(std::string_view text, std::vector<float>& out);

//! A row's entry for the vector store.
struct VectorRow {
    std::string key;
    std::int32_t id = 0;
    std::optional<std::vector<float>> vector;
};

//! Rows that carry a feature vector in a JSON column: `vector_row(row)` (embeddings, faces)
//! or `features(row)` (images), found beside the row type.
template <typename M>
concept EntityFeatures = requires(const M& row) {
    { vector_row(row) } -> std::same_as<VectorRow>;
} || requires(const M& row) {
    { features(row) } -> std::same_as<std::optional<std::vector<float>>>;
};

}  // namespace tesvani::database::entity
