/*
 * Defines the virtual_files table for TableMigration. The migration's name says vfs_files while
 * the SQL table is virtual_files, so the two strings are not interchangeable.
 */
#include "migration/m20241016_041149_vfs_files.h"

#include <array>

namespace tesvani::migration::m20241016_041149_vfs_files {
namespace {
// Index 0 is the table name and the columns follow in the order of the VirtualFiles enumerators.
constexpr std::array<std::string_view, 11> NAMES = {
    "virtual_files",
    "id",
    "parent_id",
    "name",
    "path",
    "type",
    "extra",
    "file_hash",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// VirtualFiles::FileHash is 7 and yields "file_hash".
std::string_view to_string(VirtualFiles identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// Path has no UNIQUE here, so one path can appear in several rows, for example under different
// parent_id values. Parent_id is required but declares no foreign key, so the column definition
// does not make the database check that the parent exists.
Migration::Migration()
    : TableMigration("m20241016_041149_vfs_files", to_string(VirtualFiles::Table),
                     {
                         {to_string(VirtualFiles::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(VirtualFiles::ParentId), "integer NOT NULL"},
                         {to_string(VirtualFiles::Name), "varchar NOT NULL"},
                         {to_string(VirtualFiles::Path), "varchar NOT NULL"},
                         {to_string(VirtualFiles::Type), "varchar NULL"},
                         {to_string(VirtualFiles::Extra), "json_text NULL"},
                         {to_string(VirtualFiles::FileHash), "varchar NOT NULL"},
                         {to_string(VirtualFiles::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(VirtualFiles::UpdatedAt), "timestamp_text NULL"},
                         {to_string(VirtualFiles::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241016_041149_vfs_files
