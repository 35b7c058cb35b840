/*
 * Defines the folders table: the constructor looks up each name by its Folders enumerator and
 * gives TableMigration the finished column list.
 */
#include "migration/m20241009_134141_folders.h"

#include <array>

namespace tesvani::migration::m20241009_134141_folders {
namespace {
// Kept in step with the Folders enumerators; the last one, DeletedAt, is 8, the last index of the
// array.
constexpr std::array<std::string_view, 9> NAMES = {
    "folders",
    "id",
    "name",
    "type",
    "path",
    "images",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// An unchecked lookup: Folders::Path is 4 and yields "path".
std::string_view to_string(Folders identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// Two folders may share a name but not a path, and images may stay NULL, so readers must allow for
// a missing number.
Migration::Migration()
    : TableMigration("m20241009_134141_folders", to_string(Folders::Table),
                     {
                         {to_string(Folders::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Folders::Name), "varchar NOT NULL"},
                         {to_string(Folders::Type), "varchar NULL"},
                         {to_string(Folders::Path), "varchar NOT NULL UNIQUE"},
                         {to_string(Folders::Images), "integer NULL"},
                         {to_string(Folders::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(Folders::UpdatedAt), "timestamp_text NULL"},
                         {to_string(Folders::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241009_134141_folders
