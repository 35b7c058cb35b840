#pragma once

#include "database/entity/images.h"
#include "database/items/images_query.h"
#include "database/items/images_search.h"
#include "database/query/pagination.h"
#include "utils/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}

// Image lookups by a posted vector, by face features and by the stored similar-image and place
// groups. Rows come without `color_features` and `features` unless said otherwise.
namespace tesvani::database::items::images {

//! Whether a live photo holds stored image features, which the similar-image grouping groups.
utils::Result<bool> has_features(Session& session);

//! Live rows matching the filter whose content is among the nearest stored vectors of
//! `features`, nearest first; the store is asked for `limit` rows. A 512-value vector names
//! faces, not contents, and finds nothing. Never fails: a failing read drops its slice.
std::vector<entity::images::Model> search_similarity_featrues(
    const Query& filter, const std::vector<float>& features, std::optional<float> threshold,
    std::size_t limit, const Connection& conn,
    const SemanticBackend& backend = default_semantic_backend());

//! The face ids among the store's hashes (decimal 32-bit integers), in their order.
std::vector<std::int32_t> face_ids_of(const std::vector<std::string>& hashes);

//! Live rows matching the filter that hold one of the faces nearest to `features`, by path
//! (bytewise). An empty vector searches nothing. Never fails.
std::vector<entity::images::Model> serach_by_face(
    const Query& filter, const std::vector<float>& features, std::optional<float> threshold,
    std::size_t limit, const Connection& conn,
    const SemanticBackend& backend = default_semantic_backend());

//! The live images of the stored person whose features match `features` (cosine of at least
//! 0.6); empty when no stored person matches. One page when `limit` is given.
utils::Result<std::vector<entity::images::Model>> find_by_face_features(
    const Query& filter, const query::pagination::Pagination& page,
    const std::vector<float>& features, const Connection& conn);

//! The clustering threshold of the similar-image listing: 0.95 when absent, else the vector
//! store's rule (1 means identical).
float similarity_threshold(std::optional<float> threshold);

//! Splits every stored similar-image group again at `threshold` by the members' feature
//! vectors; one row per cluster of two or more live images (all columns), its `features`
//! holding the cluster's image ids, the row's own first. Largest cluster first. Never fails.
std::vector<entity::images::Model> similarity(const Query& filter, float threshold,
                                              const Connection& conn);

//! The live members, matching the filter, of the similar-image group holding `hash`.
std::vector<entity::images::Model> search_similarity(const Query& filter, const std::string& hash,
                                                     const Connection& conn);

//! The live members, matching the filter, of every place album holding `hash`.
std::vector<entity::images::Model> search_similarity_location(const Query& filter,
                                                              const std::string& hash,
                                                              const Connection& conn);

}  // namespace tesvani::database::items::images
