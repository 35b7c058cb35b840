#pragma once

#include "database/entity/kv.h"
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

// The key/value store: named JSON values for settings and state that belong to no photo.
namespace tesvani::database::items::kv {

//! The application record of one entry; the JSON keys are the field names.
struct KV {
    std::string key;
    entity::Json value;
    std::int32_t status = 0;

    //! Reads a JSON request body; `key`, `value` and `status` are required.
    static utils::Result<KV> from_json(const nlohmann::json& body);

    //! The mutable row: `key`, `value`, `status` and `created_at` now.
    entity::kv::ActiveModel create_active_model() const;

    //! Inserts the entry, or replaces only the value of an existing key. The entry's id.
    static utils::Result<std::int32_t> upsert(const KV& entry, Session& session);
    static utils::Result<std::int32_t> upsert(const KV& entry, const Connection& connection);
};

//! The value under `key` through a read-only pool of its own; "not found" when absent.
utils::Result<nlohmann::json> get(const std::string& key);
//! The same, with an absent key as none instead of a failure.
utils::Result<std::optional<nlohmann::json>> find(const std::string& key);
//! `find` on the caller's connection.
utils::Result<std::optional<nlohmann::json>> find_with_conn(const std::string& key, Session& session);
//! The stored JSON text under `key` on the caller's connection, as stored; none when absent.
utils::Result<std::optional<std::string>> find_text(const std::string& key, Session& session);
//! The same read on the caller's connection.
utils::Result<nlohmann::json> get_with_conn(const std::string& key, Session& session);
utils::Result<nlohmann::json> get_with_conn(const std::string& key, const Connection& connection);

//! Stores `value` under `key` with status 0 on the process-wide read-write pool; fails with
//! "connection error" while the database is not open.
utils::Result<void> set(const std::string& key, const nlohmann::json& value);

//! The key/value list filter, read from the URL query string.
struct Query : query::ToCondition {
    std::optional<std::string> key;
    query::time_range::TimeRangeQuery range;

    //! Reads the filter from decoded query pairs; `key` twice is an error.
    static utils::Result<Query> from_query(const query_fields::Pairs& pairs);

    //! One condition, the AND of the filter's terms; empty matches every row.
    query::Condition to_condition() const override;
};

}  // namespace tesvani::database::items::kv
