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

// Records of the file-edit jobs (batch copy, rename and remove of photo files).
namespace tesvani::database::items::tasks {

//! The application record of one task; the JSON keys are the field names.
struct Task {
    std::string type;
    nlohmann::json content;
    std::optional<std::string> extra;
    std::int32_t status = 0;

    //! Reads a JSON request body; `type`, `content` and `status` are required.
    static utils::Result<Task> from_json(const nlohmann::json& body);


};

//! Stores a new task with status 0 and `created_at` now inside the caller's transaction.
utils::Result<void> set(Session& transaction, const std::string& type, const std::string& extra,
                        const nlohmann::json& content);

//! The task list filter, read from the URL query string. It has no deletion key.
struct Query {
    std::optional<std::string> type;
    std::optional<std::string> extra;
    std::optional<std::int32_t> status;

};

}  // namespace tesvani::database::items::tasks
