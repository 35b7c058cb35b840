#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241016_042241_vfs_directory_queries {

//! Identifiers of the `virtual_directory_queries` table and its columns.
enum class VirtualDirectoryQueries { Table, Id, DirectoryId, Path, FileName, OcrText, ImageDescription, Location, DateRange, Semantic, Color, Faces, Images, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(VirtualDirectoryQueries identifier);

//! Creates the `virtual_directory_queries` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241016_042241_vfs_directory_queries
