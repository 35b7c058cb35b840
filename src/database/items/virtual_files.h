#pragma once

#include "utils/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Album members: the record, the list filter and the removal of members whose image left.
namespace tesvani::database::items::virtual_files {

//! The application record of one album member; the JSON keys are the field names.
struct VirtualFile {
    std::int32_t parent_id = 0;
    std::string name;
    std::string path;
    std::optional<std::string> type;
    std::optional<nlohmann::json> extra;
    std::string file_hash;

    //! Reads a JSON request body; `parent_id`, `name`, `path`, `file_hash` are required.
    static utils::Result<VirtualFile> from_json(const nlohmann::json& body);



    //! Removes the members whose content hash no image row carries (soft-deleted image rows
    //! count as present) and recounts the albums that lost members. One transaction.
    static utils::Result<void> delete_missing(const Connection& connection);
};

//! The album member list filter, read from the URL query string.
struct Query {
    std::optional<std::string> name;
    std::optional<std::int32_t> parent_id;
    std::optional<std::string> type;
    std::optional<bool> deleted;
    std::optional<std::string> search;

};

}  // namespace tesvani::database::items::virtual_files
