#pragma once

#include "database/entity/embeddings.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Session;
}

// Image embeddings, one per content hash.
namespace tesvani::database::items::embeddings {

//! The application record of one image embedding.
struct Embedding {
    std::string file_hash;
    std::optional<std::string> type;
    entity::Json vector;

    //! The mutable row: `file_hash` and `vector`, `type` only when present, never `id`.
    entity::embeddings::ActiveModel create_active_model() const;

    //! Stores the embedding of a content hash inside the caller's transaction unless the hash
    //! has one already. The new row's id, or 0 when the stored embedding was kept.
    static utils::Result<std::int32_t> insert(Session& transaction, const std::string& file_hash,
                                              std::vector<float> vector);
};

//! True when at least one image embedding (type "image" or none) is stored.
utils::Result<bool> has_image_vectors(Session& session);

//! The floats as a JSON array; a NaN or an infinity becomes null.
nlohmann::json vector_to_json(const std::vector<float>& vector);

}  // namespace tesvani::database::items::embeddings
