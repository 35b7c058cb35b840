#pragma once

#include "database/entity/types.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database::entity {

//! A JSON array of numbers as 32-bit floats, in order; anything else (an object, a string,
//! null, an array holding a non-number, text that is not JSON) gives none. Never fails.
std::optional<std::vector<float>> decode_features(const Json& column);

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
