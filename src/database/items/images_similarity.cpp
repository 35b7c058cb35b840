/*
 * Finds image rows that belong together, by a feature vector, a face, a person, a stored group or
 * a shared place, and narrows them by the caller's filter. The vector searches ask the backend for
 * keys first and then read the live rows for those keys in slices, sorting them afterwards because
 * the reads promise no order. The group and place searches work from membership rows in
 * virtual_files, and the clustering compares stored features only inside one group at a time.
 * Apart from the person lookup and the feature check, a failed read shortens or empties the answer
 * instead of returning an error.
 */
#include "database/items/images_similarity.h"

#include "cluster/algorithm.h"
#include "database/connection.h"
#include "database/entity/features.h"
#include "database/items/id_lists.h"
#include "database/items/images.h"
#include "database/items/persons.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>

namespace tesvani::database::items::images {
namespace {

// Values bound per IN list of the vector lookups.
constexpr std::size_t SLICE = 100;
// Applies only when the caller names no threshold.
constexpr float DEFAULT_CLUSTER_THRESHOLD = 0.95F;

// Unlike the filter, `extra` must not be empty, since it always follows WHERE or AND. The brackets
// keep an OR in the filter from letting rows slip past `extra`. Filter parameters are bound first,
// as their placeholders come first.
std::string and_filter(const query::Condition& filter, const std::string& extra) {
    return filter.empty() ? " WHERE " + extra : " WHERE (" + filter.sql + ") AND " + extra;
}

// Reads the live rows matching the filter and `test` in slices of `values`, appending them in
// slice order; a slice whose read fails adds nothing.
template <typename T>
std::vector<entity::images::Model> read_in_slices(const query::Condition& filter,
                                                  const std::vector<T>& values,
                                                  const std::string& test, Session& session) {
    // `test` is a format string whose `{}` receives the placeholder list: with 3 values,
    // "file_hash IN {}" asks for three bound parameters. 250 values make slices of 100, 100 and
    // 50, each binding the filter's parameters anew before its own values.
    std::vector<entity::images::Model> out;
    for (std::size_t start = 0; start < values.size(); start += SLICE) {
        const std::size_t end = std::min(values.size(), start + SLICE);
        Params params = filter.params;
        for (std::size_t i = start; i < end; ++i) params.push_back(values[i]);
        auto rows = find_rows(session,
                              and_filter(filter, fmt::format(fmt::runtime(test), id_lists::placeholders(end - start)) +
                                                     " AND deleted_at IS NULL"),
                              params);
        if (!rows) continue;
        std::move(rows->begin(), rows->end(), std::back_inserter(out));
    }
    return out;
}

}  // namespace

utils::Result<bool> has_features(Session& session) {
    // The grouping reads the live rows whose features are stored and decode (an empty list
    // groups nothing).
    auto found = session.query_value(
        "SELECT 1 FROM images WHERE features IS NOT NULL AND features <> '[]' AND deleted_at IS NULL LIMIT 1");
    if (!found) return std::move(found).error().context("look for stored image features");
    // The query selects a constant, so a row coming back at all is the answer; its value is not
    // looked at.
    return found->has_value();
}

// The backend applies the limit before the filter and the check for deleted rows, so fewer rows
// than `limit` can come back even when more images are similar.
std::vector<entity::images::Model> search_similarity_featrues(
    const Query& filter, const std::vector<float>& features, std::optional<float> threshold,
    std::size_t limit, const Connection& conn, const SemanticBackend& backend) {
    const auto hashes = backend.nearest(features, threshold, conn, limit);
    if (hashes.empty()) return {};
    auto lease = conn.acquire();
    if (!lease) return {};
    auto rows = read_in_slices(filter.to_condition(), hashes, "file_hash IN {}", *lease);
    // A hash found twice keeps its later place.
    std::unordered_map<std::string, std::size_t> place;
    // With hashes a, b, a the map ends as a=2 and b=1, so the rows of b come first.
    for (std::size_t i = 0; i < hashes.size(); ++i) place[hashes[i]] = i;
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        // Each row was read through one of these hashes, so the lookup finds an existing place.
        return place[a.file_hash] < place[b.file_hash];
    });
    return rows;
}

// Turns the backend's text keys into face ids, keeping their order. A key counts only if all of it
// is a decimal number that fits 32 bits: "12" and "+12" give 12, while "12a", an empty key and
// "3000000000" are dropped without notice.
std::vector<std::int32_t> face_ids_of(const std::vector<std::string>& hashes) {
    std::vector<std::int32_t> ids;
    for (const auto& hash : hashes) {
        std::string_view text = hash;
        // from_chars accepts a minus sign but no plus sign, so the plus is taken off first.
        if (text.starts_with('+')) text.remove_prefix(1);
        std::int32_t id = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        // Parsing stops quietly at the first character that is no digit; comparing `end` with the
        // end of the text is what rejects "12a".
        if (!text.empty() && ec == std::errc{} && end == text.data() + text.size()) ids.push_back(id);
    }
    return ids;
}

// Here the backend's keys are read as face ids, not as content hashes, so the backend passed in
// must search face vectors. The subquery then leads from the faces to the photos that contain
// them.
std::vector<entity::images::Model> serach_by_face(const Query& filter,
                                                  const std::vector<float>& features,
                                                  std::optional<float> threshold,
                                                  std::size_t limit, const Connection& conn,
                                                  const SemanticBackend& backend) {
    if (features.empty()) return {};
    const auto ids = face_ids_of(backend.nearest(features, threshold, conn, limit));
    if (ids.empty()) return {};
    auto lease = conn.acquire();
    if (!lease) return {};
    auto rows = read_in_slices(filter.to_condition(), ids,
                               "file_hash IN (SELECT file_hash FROM faces WHERE id IN {})", *lease);
    // Nearness decides which photos are found but not their order, which follows the path.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    return rows;
}

// Works in two steps, from the features to a person and from that person to a page of images.
// Errors of the person lookup reach the caller, while an unknown face is an ordinary empty result.
utils::Result<std::vector<entity::images::Model>> find_by_face_features(
    const Query& filter, const query::pagination::Pagination& page,
    const std::vector<float>& features, const Connection& conn) {
    auto person = persons::Person::find_features(features, conn);
    if (!person) return std::move(person).error();
    // No stored person matched: the lookup's stand-in (id 0) names nobody's images.
    if (person->id == 0) return std::vector<entity::images::Model>{};
    return Image::find_by_person_id(filter, page, person->id, conn);
}

// A given value passes through the cluster module's normalization; the default is returned as it
// stands.
float similarity_threshold(std::optional<float> threshold) {
    if (!threshold) return DEFAULT_CLUSTER_THRESHOLD;
    return cluster::algorithm::normalized_threshold(threshold);
}

// Clusters the images of each stored group separately, so two alike images in different groups are
// never joined. Each cluster of two or more becomes one row: a copy of its first member whose
// `features` hold the ids of all members instead of a vector.
std::vector<entity::images::Model> similarity(const Query& filter, float threshold,
                                              const Connection& conn) {
    std::vector<entity::images::Model> result;
    auto lease = conn.acquire();
    if (!lease) return result;
    auto groups = lease->query(
        "SELECT id FROM virtual_directories WHERE deleted_at IS NULL AND type = 'group'");
    if (!groups) return result;
    const query::Condition condition = filter.to_condition();
    // The statement is built once for all groups; only the last parameter, the group's id, changes
    // from one pass to the next.
    const std::string sql =
        "SELECT " + entity::images::select_list() + " FROM images" +
        and_filter(condition,
                   "deleted_at IS NULL AND file_hash IN (SELECT file_hash FROM virtual_files "
                   "WHERE parent_id = ?)");
    for (const Row& group : *groups) {
        Params params = condition.params;
        params.push_back(group.at(0));
        auto rows = lease->query(sql, params);
        if (!rows || rows->size() < 2) continue;
        std::vector<entity::images::Model> models;
        std::vector<std::vector<float>> vectors;
        // Maps a position in `vectors` back to one in `models`, as the two drift apart when an
        // image has no usable features. If the second of three images lacks them, `owner` is {0,
        // 2}, and cluster member 1 means models[2].
        std::vector<std::size_t> owner;
        for (const Row& row : *rows) {
            auto model = entity::images::from_row(row);
            if (!model) continue;
            // Stored before the feature checks, so models.size() - 1 below is the index of this
            // very row.
            models.push_back(std::move(*model));
            if (!models.back().features) continue;
            auto vector = entity::decode_features(*models.back().features);
            if (!vector) continue;
            vectors.push_back(std::move(*vector));
            owner.push_back(models.size() - 1);
        }
        if (vectors.size() < 2) continue;
        std::vector<cluster::algorithm::Vector> spans(vectors.begin(), vectors.end());
        for (const auto& [number, members] :
             cluster::algorithm::advanced_cluster(spans, threshold)) {
            if (members.size() < 2) continue;
            // Copied rather than moved, because the loop below still reads the ids from `models`,
            // this one included.
            entity::images::Model head = models[owner[members.front()]];
            nlohmann::json ids = nlohmann::json::array();
            for (std::size_t member : members) ids.push_back(models[owner[member]].id);
            // For members with ids 7, 9 and 12 the row leaves with [7,9,12], so callers must not
            // decode this field as an embedding.
            head.features = entity::Json::of(ids);
            result.push_back(std::move(head));
        }
    }
    // Runs after all groups are done and sees the id lists, not the original features.
    sort_by_features(result);
    return result;
}

std::vector<entity::images::Model> search_similarity(const Query& filter, const std::string& hash,
                                                     const Connection& conn) {
    auto lease = conn.acquire();
    if (!lease) return {};
    // A hash listed in several groups is answered from just one of them, and without an ORDER BY
    // the database chooses which.
    auto group = lease->query_value(
        "SELECT parent_id FROM virtual_files WHERE file_hash = ? AND type = 'group' LIMIT 1", {hash});
    // The first test covers a failed read, the second a hash that belongs to no group.
    if (!group || !*group) return {};
    const query::Condition condition = filter.to_condition();
    Params params = condition.params;
    params.push_back(**group);
    auto rows = find_rows(*lease,
                          and_filter(condition,
                                     "deleted_at IS NULL AND file_hash IN (SELECT file_hash FROM "
                                     "virtual_files WHERE parent_id = ? AND type = 'group')"),
                          params);
    return rows ? std::move(*rows) : std::vector<entity::images::Model>{};
}

// Takes every 'geo' parent the hash belongs to, unlike the group search above, which settles on
// one. The image itself is among the rows if it is live and passes the filter; a hash without such
// a parent matches nothing.
std::vector<entity::images::Model> search_similarity_location(const Query& filter,
                                                              const std::string& hash,
                                                              const Connection& conn) {
    auto lease = conn.acquire();
    if (!lease) return {};
    const query::Condition condition = filter.to_condition();
    Params params = condition.params;
    params.push_back(hash);
    auto rows = find_rows(*lease,
                          and_filter(condition,
                                     "deleted_at IS NULL AND file_hash IN (SELECT file_hash FROM "
                                     "virtual_files WHERE parent_id IN (SELECT parent_id FROM "
                                     "virtual_files WHERE type = 'geo' AND file_hash = ?))"),
                          params);
    return rows ? std::move(*rows) : std::vector<entity::images::Model>{};
}

}  // namespace tesvani::database::items::images
