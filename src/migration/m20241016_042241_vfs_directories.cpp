/*
 * Defines the virtual_directories table, whose rows form a tree through parent_id. The
 * VirtualDirectories enum picks names out of one array, and the constructor pairs them with SQL
 * types for TableMigration. As with the file table, the migration's name differs from the table's.
 */
#include "migration/m20241016_042241_vfs_directories.h"

#include <array>

namespace tesvani::migration::m20241016_042241_vfs_directories {
namespace {
// Holds the table name and 19 column names in enumerator order. A column inserted in the middle of
// the enum shifts all later indexes, so its name must go in at the same place here.
constexpr std::array<std::string_view, 20> NAMES = {
    "virtual_directories",
    "id",
    "name",
    "description",
    "parent_id",
    "files",
    "images",
    "type",
    "relational_table",
    "relational_id",
    "cover",
    "features",
    "matcher",
    "extra",
    "auto",
    "password",
    "share",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// VirtualDirectories::RelationalId is 9 and yields "relational_id"; a value beyond DeletedAt,
// which is 19, would read past the array.
std::string_view to_string(VirtualDirectories identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// Parent_id is NOT NULL without a default, so a directory at the top level also needs some value
// there. Relational_table and relational_id are separately nullable, and nothing in these
// definitions forces them to be set together. Name is not unique, even among directories with the
// same parent.
Migration::Migration()
    : TableMigration("m20241016_042241_vfs_directories", to_string(VirtualDirectories::Table),
                     {
                         {to_string(VirtualDirectories::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(VirtualDirectories::Name), "varchar NOT NULL"},
                         {to_string(VirtualDirectories::Description), "varchar NULL"},
                         {to_string(VirtualDirectories::ParentId), "integer NOT NULL"},
                         {to_string(VirtualDirectories::Files), "integer NULL"},
                         {to_string(VirtualDirectories::Images), "integer NULL"},
                         {to_string(VirtualDirectories::Type), "varchar NULL"},
                         {to_string(VirtualDirectories::RelationalTable), "varchar NULL"},
                         {to_string(VirtualDirectories::RelationalId), "integer NULL"},
                         {to_string(VirtualDirectories::Cover), "varchar NULL"},
                         {to_string(VirtualDirectories::Features), "jsonb_text NULL"},
                         {to_string(VirtualDirectories::Matcher), "varchar NULL"},
                         {to_string(VirtualDirectories::Extra), "json_text NULL"},
                         {to_string(VirtualDirectories::Auto), "boolean NULL"},
                         {to_string(VirtualDirectories::Password), "varchar NULL"},
                         {to_string(VirtualDirectories::Share), "varchar NULL"},
                         {to_string(VirtualDirectories::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(VirtualDirectories::UpdatedAt), "timestamp_text NULL"},
                         {to_string(VirtualDirectories::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241016_042241_vfs_directories
