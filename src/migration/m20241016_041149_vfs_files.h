#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241016_041149_vfs_files {

//! Identifiers of the `virtual_files` table and its columns.
enum class VirtualFiles { Table, Id, ParentId, Name, Path, Type, Extra, FileHash, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(VirtualFiles identifier);

//! Creates the `virtual_files` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241016_041149_vfs_files
