#include "server/route/images/search.h"

#include "database/connection.h"
#include "database/items/images_search.h"
#include "database/items/images_similarity.h"
#include "server/route/images/items.h"
#include "utils/text.h"

#include <algorithm>

namespace tesvani::server::route::images {
namespace {

namespace items = database::items::images;

// The most rows a text search answers.
constexpr std::uint64_t MAX_SEARCH_ROWS = 100;
// The row limit of the vector searches: `max` when given, else 100, held to 1..10,000 so that
// a negative or huge value cannot ask the store for everything.
constexpr std::int32_t DEFAULT_FEATURE_ROWS = 100;
constexpr std::int32_t MAX_FEATURE_ROWS = 10000;

std::size_t feature_limit(std::optional<std::int32_t> max) {
    return static_cast<std::size_t>(std::clamp(max.value_or(DEFAULT_FEATURE_ROWS), 1, MAX_FEATURE_ROWS));
}

}  // namespace

error::HandlerResult find_by_search(SearchQuery search, database::items::images::Query filter,
                                    const DatabaseConnectionExt* db) {
    const std::string text(utils::text::trim(search.search));
    if (text.empty()) return error::Error(utils::Error("请输入搜索内容"));
    const auto limit = static_cast<std::size_t>(
        search.max_neighbors && *search.max_neighbors < MAX_SEARCH_ROWS ? *search.max_neighbors
                                                                        : MAX_SEARCH_ROWS);
    auto found = items::search(std::move(filter), search.threshold, text, db->read_only, limit);
    if (!found) return std::move(found).error();
    // The search keeps at least ten candidates; the page asked for at most `max_neighbors`
    // (0 asks for the default page, as in the listing without the model).
    if (limit > 0 && found->rows.size() > limit) found->rows.resize(limit);
    Reply reply = rows_reply(found->rows);
    // The interface reads this to say that the rows match words, not meaning.
    if (found->words_only) reply.headers.push_back({std::string(WORDS_ONLY_HEADER), "words"});
    return reply;
}

error::HandlerResult search_by_similarity_feature(database::items::images::Query filter,
                                                  const DatabaseConnectionExt* db,
                                                  FeatureQuery body) {
    return rows_reply(items::search_similarity_featrues(filter, body.features, body.threshold,
                                                        feature_limit(body.max), db->read_only));
}

error::HandlerResult find_by_face(database::items::images::Query filter,
                                  const DatabaseConnectionExt* db, FeatureQuery body) {
    return rows_reply(items::serach_by_face(filter, body.features, body.threshold,
                                            feature_limit(body.max), db->read_only));
}

error::HandlerResult find_by_face_features(database::items::images::Query filter,
                                           database::query::pagination::Pagination page,
                                           const DatabaseConnectionExt* db, FeatureQuery body) {
    auto rows = items::find_by_face_features(filter, page, body.features, db->read_only);
    if (!rows) return std::move(rows).error();
    return rows_reply(*rows);
}

error::HandlerResult find_by_similarity(SimilarityQuery query,
                                        database::items::images::Query filter,
                                        const DatabaseConnectionExt* db) {
    return rows_reply(items::similarity(
        filter, items::similarity_threshold(query.similarity_threshold), db->read_only));
}

error::HandlerResult search_by_similarity(database::items::images::Query filter, std::string hash,
                                          const DatabaseConnectionExt* db) {
    return rows_reply(items::search_similarity(filter, hash, db->read_only));
}

error::HandlerResult search_by_similarity_location(database::items::images::Query filter,
                                                   std::string hash,
                                                   const DatabaseConnectionExt* db) {
    return rows_reply(items::search_similarity_location(filter, hash, db->read_only));
}

}  // namespace tesvani::server::route::images
