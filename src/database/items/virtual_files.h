#pragma once

#include "database/entity/virtual_files.h"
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

// Album members: the record, the list filter and the removal of members whose image left.
namespace tesvani::database::items::virtual_files {

//! The application record of one album member; the JSON keys are the field names.
struct VirtualFile {
    std::int32_t parent_id = 0;
    std::string name;
    std::string path;
    std::optional<std::string> type;
    std::optional<entity::Json> extra;
    std::string file_hash;

    //! Reads a JSON request body; `parent_id`, `name`, `path`, `file_hash` are required.
    static utils::Result<VirtualFile> from_json(const nlohmann::json& body);

    //! The mutable row: the four required columns, `type` and `extra` only when present.
    entity::virtual_files::ActiveModel to_model() const;

    //! Inserts one row through the session (a lease or a transaction); the new id.
    static utils::Result<std::int32_t> create(const entity::virtual_files::ActiveModel& row,
                                              Session& session);

    //! Removes the members whose content hash no image row carries (soft-deleted image rows
    //! count as present) and recounts the albums that lost members. One transaction.
    static utils::Result<void> delete_missing(const Connection& connection);
};

//! The album member list filter, read from the URL query string.
struct Query : query::ToCondition {
    std::optional<std::string> name;
    std::optional<std::int32_t> parent_id;
    std::optional<std::string> type;
    std::optional<bool> deleted;
    std::optional<std::string> search;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; a key twice or a bad value is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; empty matches every row.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::virtual_files
