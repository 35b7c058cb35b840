#pragma once

#include "utils/error.h"

#include <nlohmann/json.hpp>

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
    nlohmann::json features;
    nlohmann::json b_box;
    std::string file_hash;
    std::string face_hash;
    std::string rgba_hash;
    std::optional<std::int32_t> emotion;

    //! Reads a JSON request body; `person_id` and `emotion` may be absent or null.
    static utils::Result<Face> from_json(const nlohmann::json& body);


    //! Stores the faces of one photo inside the caller's transaction with `created_at` now,
    //! skipping faces whose `face_hash` is already stored (or repeated in the list).
    static utils::Result<void> create_many(std::vector<Face> faces, Session& transaction);

    //! Removes the faces whose content hash no image row carries (soft-deleted image rows
    //! count as present) and recounts the persons that lost faces. One transaction.
    static utils::Result<void> delete_missing(const Connection& connection);
};

//! The face list filter, read from the URL query string.
struct Query {
    std::optional<std::string> path;
    std::optional<std::int32_t> person_id;
    std::optional<std::string> file_hash;
    std::optional<std::string> rgba_hash;
    std::optional<bool> deleted;
    std::optional<std::string> search;

};

}  // namespace tesvani::database::items::faces
