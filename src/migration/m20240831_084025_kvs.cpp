/*
 * Supplies the kv table's names and column definitions to TableMigration; the migration is called
 * kvs, but the table itself is kv.
 */
#include "migration/m20240831_084025_kvs.h"

#include <array>

namespace tesvani::migration::m20240831_084025_kvs {
namespace {
// Parallel to the Kv enumerators, so a new column needs its name at the same position here.
constexpr std::array<std::string_view, 8> NAMES = {
    "kv",
    "id",
    "key",
    "value",
    "status",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// Kv::Status is 4 and yields "status".
std::string_view to_string(Kv identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// Only status has a default, so an insert that omits it stores 0. A key can occur in one row only.
Migration::Migration()
    : TableMigration("m20240831_084025_kvs", to_string(Kv::Table),
                     {
                         {to_string(Kv::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Kv::Key), "varchar NOT NULL UNIQUE"},
                         {to_string(Kv::Value), "json_text NOT NULL"},
                         {to_string(Kv::Status), "integer NOT NULL DEFAULT 0"},
                         {to_string(Kv::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(Kv::UpdatedAt), "timestamp_text NULL"},
                         {to_string(Kv::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20240831_084025_kvs
