#pragma once

#include "database/entity/persons.h"
#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "database/query/pagination.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Persons: clusters of faces. Records, the list filter, creation, lookup by face features,
// counts and clean-up, and the person turned into an album.
namespace tesvani::database::items::persons {

struct Query;

//! The condition on `persons` rows that the grouping made and nobody named: only these may a
//! re-group or a clean-up delete, or take faces from. A person the user made or named is theirs.
inline constexpr std::string_view MACHINE_ONLY = "(COALESCE(auto, 0) = 1 AND COALESCE(TRIM(name), '') = '')";
//! The condition on `faces` rows that belong to no person of the user's.
inline constexpr std::string_view NOT_USERS_FACE =
    "(faces.person_id IS NULL OR faces.person_id NOT IN (SELECT persons.id FROM persons WHERE NOT "
    "(COALESCE(persons.auto, 0) = 1 AND COALESCE(TRIM(persons.name), '') = '')))";

//! The application record of a person; the JSON keys are the field names.
struct Person {
    std::string name;
    std::optional<std::string> face;
    std::optional<std::int32_t> faces;
    std::optional<std::int32_t> images;
    std::optional<entity::Json> features;
    std::optional<std::string> description;
    std::optional<bool> auto_;

    //! Reads a JSON request body; `name` is required, null means absent, unknown keys ignored.
    static utils::Result<Person> from_json(const nlohmann::json& body);

    //! The mutable row: `name` always, every present field, never `id` or timestamps.
    entity::persons::ActiveModel to_model() const;

    //! Inserts one row with `created_at` now inside the caller's transaction; the new id.
    static utils::Result<std::int32_t> insert(const Person& person, Session& transaction);

    //! The person whose features are closest to `features` (similarity of at least 0.6), or a
    //! new unsaved row (id 0, empty name) whose `features` lists the ids of the unassigned
    //! faces that match. Reads only: no count changes.
    static utils::Result<entity::persons::Model> find_features(const std::vector<float>& features,
                                                               Session& session);
    static utils::Result<entity::persons::Model> find_features(const std::vector<float>& features,
                                                               const Connection& connection);

    //! Recounts `faces` and `images` of one person from its faces; no other column changes.
    static utils::Result<void> update_stats(Session& session, std::int32_t id);
    //! Recounts every person, in one statement.
    static utils::Result<void> update_all_stats(Session& session);
    static utils::Result<void> update_all_stats(const Connection& connection);
    //! Hard-deletes the unnamed automatic persons that no face refers to.
    static utils::Result<void> auto_clean(Session& session);
    static utils::Result<void> auto_clean(const Connection& connection);

    //! One page of rows matching the filter, without the feature vectors (`features` reads
    //! as absent).
    static utils::Result<std::vector<entity::persons::Model>> find_ext(
        const Query& filter, const query::pagination::Pagination& page, Session& session);
    //! The same page handed to `out` as it is read.
    static utils::Result<void> find_ext(const Query& filter, const query::pagination::Pagination& page,
                                        Session& session, RowSink& out);

    //! Deletes the person for good and leaves its faces unassigned, in one transaction.
    static utils::Result<void> remove_with_dir(const Connection& connection, std::int32_t id);
    //! Deletes the persons of `ids` (chunked); their faces keep their `person_id`.
    static utils::Result<void> remove_ids(const Connection& connection,
                                          const std::vector<std::int32_t>& ids);

    //! Moves every face of `src_id` to `dst_id` and deletes `src_id` in one transaction, then
    //! recounts `dst_id`. "not found" when `dst_id` names no person; the same id twice changes
    //! nothing.
    static utils::Result<void> move_to(const Connection& connection, std::int32_t src_id,
                                       std::int32_t dst_id);

    //! Makes the crop picture (`path`) of the face the person's cover; a person id of 0 or
    //! less does nothing. "face not found" for an unknown face.
    static utils::Result<void> set_cover(const Connection& connection, std::int32_t person_id,
                                         std::int32_t face_id);

    //! The cached preview crop of the person's first face: the face box doubled around its
    //! centre, WebP in the cache folder "face", made once per face vector.
    static utils::Result<std::filesystem::path> cover_preview(Session& session, std::int32_t id);

    //! Stores a picture posted with a new person under the cache folder "face", named by the
    //! hash of its bytes so that namesakes never share a file; the path written.
    static utils::Result<std::filesystem::path> store_picture(const std::vector<std::uint8_t>& bytes);

    //! Makes a top-level album named after the person with one member per live image that
    //! shows the person; fails with "not found" for an unknown id. One transaction.
    static utils::Result<void> to_virtual_directories(const Connection& connection,
                                                      std::int32_t id);
};

//! Recounts the persons of `ids` (any order, duplicates allowed) in chunks of 200.
utils::Result<void> update_stats_of(Session& session, const std::vector<std::int32_t>& ids);

//! The person list filter, read from the URL query string.
struct Query : query::ToCondition {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<bool> deleted;
    std::optional<std::string> search;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad value is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; empty matches every row.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::persons
