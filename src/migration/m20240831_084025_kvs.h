#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20240831_084025_kvs {

//! Identifiers of the `kv` table and its columns.
enum class Kv { Table, Id, Key, Value, Status, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Kv identifier);

//! Creates the `kv` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20240831_084025_kvs
