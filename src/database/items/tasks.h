#pragma once

#include "database/entity/tasks.h"
#include "database/items/query_fields.h"
#include "database/query/condition.h"
#include "database/query/time_range.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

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
    entity::Json content;
    std::optional<std::string> extra;
    std::int32_t status = 0;

    //! Reads a JSON request body; `type`, `content` and `status` are required.
    static utils::Result<Task> from_json(const nlohmann::json& body);

    //! The mutable row: `type`, `content`, `status`, `extra` only when present.
    entity::tasks::ActiveModel to_model() const;

    //! Rewrites row `id` with the record's columns (an absent `extra` stays as stored) and
    //! returns the stored row.
    static utils::Result<entity::tasks::Model> update(const Connection& connection,
                                                      std::int32_t id, const Task& task);
};

//! Stores a new task with status 0 and `created_at` now inside the caller's transaction; `content`
//! is stored with its keys in the order it holds them.
utils::Result<void> set(Session& transaction, const std::string& type, const std::string& extra,
                        const nlohmann::ordered_json& content);

//! The task list filter, read from the URL query string. It has no deletion key.
struct Query : query::ToCondition {
    std::optional<std::string> type;
    std::optional<std::string> extra;
    std::optional<std::int32_t> status;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad `status` is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; empty matches every row.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::tasks
