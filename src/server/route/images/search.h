#pragma once

#include "server/route/images/request.h"

#include <string>
#include <string_view>

// Searches: by the meaning of a text, by a posted vector, by face features, and by the stored
// similar-image and place groups. All read through the read-only connection.
namespace tesvani::server::route::images {

//! Set to "words" on a search reply whose rows match words only (the text model is missing).
constexpr std::string_view WORDS_ONLY_HEADER = "X-Tesvani-Search";

//! The images best matching the text's meaning; at most 100 rows. Without the text model, the
//! rows whose words match, with the header WORDS_ONLY_HEADER.
error::HandlerResult find_by_search(SearchQuery search, database::items::images::Query filter,
                                    const DatabaseConnectionExt* db);
//! The images whose stored vectors are nearest to the posted one, nearest first.
error::HandlerResult search_by_similarity_feature(database::items::images::Query filter,
                                                  const DatabaseConnectionExt* db,
                                                  FeatureQuery body);
//! The images holding the faces nearest to the posted face vector, by path.
error::HandlerResult find_by_face(database::items::images::Query filter,
                                  const DatabaseConnectionExt* db, FeatureQuery body);
//! The images of the stored person matching the posted face vector.
error::HandlerResult find_by_face_features(database::items::images::Query filter,
                                           database::query::pagination::Pagination page,
                                           const DatabaseConnectionExt* db, FeatureQuery body);
//! The stored similar-image groups split again at the query's threshold.
error::HandlerResult find_by_similarity(SimilarityQuery query,
                                        database::items::images::Query filter,
                                        const DatabaseConnectionExt* db);
//! The similar-image group of the content hash.
error::HandlerResult search_by_similarity(database::items::images::Query filter, std::string hash,
                                          const DatabaseConnectionExt* db);
//! The place albums' companions of the content hash.
error::HandlerResult search_by_similarity_location(database::items::images::Query filter,
                                                   std::string hash,
                                                   const DatabaseConnectionExt* db);

}  // namespace tesvani::server::route::images
