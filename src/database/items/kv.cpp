/*
 * Stores and reads JSON values in the kv table, one row per key. Writes go from set through the
 * two upsert overloads into a single INSERT statement, while get and find lead down to
 * find_with_conn, which checks and parses the stored text. Functions that take a pool or nothing
 * lease a session first; those that take a Session run on the caller's. An absent key is an empty
 * optional in the find functions, and get_with_conn turns it into the error "not found". Query
 * builds the list condition from URL parameters.
 */
#include "database/items/kv.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/json_fields.h"
#include "database/database.h"
#include "utils/json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::database::items::kv {

utils::Result<KV> KV::from_json(const nlohmann::json& body) {
    KV entry;
    json_fields::Reader reader(body);
    reader.required("key", entry.key);
    reader.required("value", entry.value);
    reader.required("status", entry.status);
    // The three reads above hand back nothing that is checked here, so a missing field surfaces
    // only at finish; entry must not be returned before that.
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return entry;
}

entity::kv::ActiveModel KV::create_active_model() const {
    entity::kv::ActiveModel row;
    row.key = key;
    row.value = value;
    row.status = status;
    row.created_at = entity::DateTime::now_utc();
    return row;
}

// On a conflict the stored status and created_at stay, so the values bound for them count for a
// new key only. A key stored with status 1 and upserted again with status 0 gets the new value and
// keeps status 1. ON CONFLICT (key) needs a unique constraint on key.
utils::Result<std::int32_t> KV::upsert(const KV& entry, Session& session) {
    // RETURNING gives the entry's own id for an update as well; the last inserted row id of
    // the connection would name whatever row it inserted before.
    auto id = session.query_value(
        "INSERT INTO kv (key, value, status, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value RETURNING id",
        {entry.key, entry.value.text, entry.status, entity::DateTime::now_utc().to_rfc3339()});
    if (!id) return std::move(id).error().context(fmt::format("store key {}", entry.key));
    // A missing row or a non-integer id gives 0, still as a success.
    if (!*id) return 0;
    return static_cast<std::int32_t>((*id)->integer().value_or(0));
}

utils::Result<std::int32_t> KV::upsert(const KV& entry, const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("store key {}", entry.key));
    return upsert(entry, *lease);
}

// Neither the depth check nor the parse of find_with_conn happens here, so the caller receives
// malformed text unchanged.
utils::Result<std::optional<std::string>> find_text(const std::string& key, Session& session) {
    auto value = session.query_value("SELECT value FROM kv WHERE key = ? LIMIT 1", {key});
    if (!value) return std::move(value).error().context(fmt::format("read key {}", key));
    if (!*value) return std::optional<std::string>{};
    const std::string* text = (*value)->text();
    if (text == nullptr) return utils::Error(fmt::format("value of key {} is not JSON text", key));
    return std::optional<std::string>(*text);
}

utils::Result<std::optional<nlohmann::json>> find_with_conn(const std::string& key, Session& session) {
    auto value = session.query_value("SELECT value FROM kv WHERE key = ? LIMIT 1", {key});
    if (!value) return std::move(value).error().context(fmt::format("read key {}", key));
    // The outer Result carries failure and the inner optional carries absence; get_with_conn
    // depends on the two staying apart.
    if (!*value) return std::optional<nlohmann::json>{};
    const std::string* text = (*value)->text();
    if (text == nullptr) return utils::Error(fmt::format("value of key {} is not JSON text", key));
    // The check works on the raw text, so a value nested too deeply is turned down before the
    // parser builds anything from it.
    if (auto depth = utils::json::check_depth(*text); !depth) {
        return std::move(depth).error().context(fmt::format("value of key {}", key));
    }
    // The last argument switches exceptions off: bad text yields a discarded value, which the next
    // test turns into an error result.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
        return utils::Error(fmt::format("value of key {} is not valid JSON", key));
    }
    return std::optional<nlohmann::json>(std::move(parsed));
}

utils::Result<nlohmann::json> get_with_conn(const std::string& key, Session& session) {
    auto found = find_with_conn(key, session);
    if (!found) return std::move(found).error();
    if (!*found) return utils::Error("not found");
    return std::move(**found);
}

utils::Result<nlohmann::json> get_with_conn(const std::string& key, const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("read key {}", key));
    return get_with_conn(key, *lease);
}

utils::Result<nlohmann::json> get(const std::string& key) {
    auto pool = database::readonly();
    if (!pool) return std::move(pool).error().context(fmt::format("read key {}", key));
    return get_with_conn(key, *pool);
}

utils::Result<std::optional<nlohmann::json>> find(const std::string& key) {
    auto pool = database::readonly();
    if (!pool) return std::move(pool).error().context(fmt::format("read key {}", key));
    // find_with_conn has no overload for a pool, so the lease is taken here; pool is declared
    // first and therefore outlives it.
    auto lease = pool->acquire();
    if (!lease) return std::move(lease).error().context(fmt::format("read key {}", key));
    return find_with_conn(key, *lease);
}

utils::Result<void> set(const std::string& key, const nlohmann::json& value) {
    auto connection = database::connection();
    if (!connection) return utils::Error("connection error");
    // Status 0 takes effect only for a new key, because upsert leaves the status of an existing
    // row alone.
    auto id = KV::upsert(KV{key, entity::Json::of(value), 0}, *connection);
    if (!id) return std::move(id).error();
    return utils::ok();
}

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("key", query.key);
    reader.read_range(query.range);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    // The key matches anywhere in the name: "ab" is bound as "%ab%" and finds "cab" and "abc".
    if (key) terms.push_back({"key LIKE ?", {fmt::format("%{}%", *key)}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::kv
