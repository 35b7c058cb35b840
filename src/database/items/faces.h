#pragma once

#include "database/entity/faces.h"
#include "database/entity/images.h"
#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Faces found in photos: the record, the list filter, storing a photo's faces and removing
// faces whose photo content left the library.
namespace tesvani::database::items::faces {

//! The application record of one detected face; the JSON keys are the field names.
struct Face {
    std::string path;
    std::optional<std::int32_t> person_id;
    entity::Json features;
    entity::Json b_box;
    std::string file_hash;
    std::string face_hash;
    std::string rgba_hash;
    std::optional<std::int32_t> emotion;

    //! Reads a JSON request body; `person_id` and `emotion` may be absent or null.
    static utils::Result<Face> from_json(const nlohmann::json& body);

    //! The mutable row: the six required columns, `person_id`/`emotion` only when present.
    entity::faces::ActiveModel to_model() const;

    //! Stores the faces of one photo inside the caller's transaction with `created_at` now,
    //! skipping faces whose `face_hash` is already stored (or repeated in the list). A face in
    //! the place (box overlap of at least half) of a stored face of the same photo that has a
    //! person replaces that row's detection and keeps its person.
    static utils::Result<void> create_many(std::vector<Face> faces, Session& transaction);

    //! Inserts one face with `created_at` now; its new id. A `face_hash` already stored gives
    //! "记录已添加！".
    static utils::Result<std::int32_t> create(const Face& face, const Connection& connection);

    //! The image row whose content hash the face carries (either row may be soft-deleted);
    //! "image not found" when there is none.
    static utils::Result<entity::images::Model> face_to_image(Session& session, std::int32_t id);

    //! Assigns the faces of `ids` to `person_id` (none: unassigns them), then recounts every
    //! person; the number of faces changed.
    static utils::Result<std::int32_t> face_transfer(const Connection& connection,
                                                     const std::vector<std::int32_t>& ids,
                                                     std::optional<std::int32_t> person_id);

    //! Removes the faces whose content hash no image row carries (soft-deleted image rows
    //! count as present) and recounts the persons that lost faces. One transaction.
    static utils::Result<void> delete_missing(const Connection& connection);
};

//! The face list filter, read from the URL query string.
struct Query : query::ToCondition {
    std::optional<std::string> path;
    std::optional<std::int32_t> person_id;
    std::optional<std::string> file_hash;
    std::optional<std::string> rgba_hash;
    std::optional<bool> deleted;
    std::optional<std::string> search;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad value is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; empty matches every row.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::faces
