#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241016_042241_vfs_directories {

//! Identifiers of the `virtual_directories` table and its columns.
enum class VirtualDirectories { Table, Id, Name, Description, ParentId, Files, Images, Type, RelationalTable, RelationalId, Cover, Features, Matcher, Extra, Auto, Password, Share, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(VirtualDirectories identifier);

//! Creates the `virtual_directories` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241016_042241_vfs_directories
