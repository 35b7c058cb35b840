#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241009_134141_folders {

//! Identifiers of the `folders` table and its columns.
enum class Folders { Table, Id, Name, Type, Path, Images, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Folders identifier);

//! Creates the `folders` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241009_134141_folders
