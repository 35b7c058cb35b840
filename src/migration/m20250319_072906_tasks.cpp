/*
 * Defines the tasks table for TableMigration, with the enum value as index into the array of SQL
 * names.
 */
#include "migration/m20250319_072906_tasks.h"

#include <array>

namespace tesvani::migration::m20250319_072906_tasks {
namespace {
// A column added to the enum needs its name at the same position here, or every later identifier
// would yield its neighbour's name.
constexpr std::array<std::string_view, 9> NAMES = {
    "tasks",
    "id",
    "type",
    "content",
    "extra",
    "status",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

std::string_view to_string(Tasks identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// A row inserted without a status gets 0. type, content and created_at have no default, so an
// insert must supply them.
Migration::Migration()
    : TableMigration("m20250319_072906_tasks", to_string(Tasks::Table),
                     {
                         {to_string(Tasks::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Tasks::Type), "varchar NOT NULL"},
                         {to_string(Tasks::Content), "json_text NOT NULL"},
                         {to_string(Tasks::Extra), "varchar NULL"},
                         {to_string(Tasks::Status), "integer NOT NULL DEFAULT 0"},
                         {to_string(Tasks::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(Tasks::UpdatedAt), "timestamp_text NULL"},
                         {to_string(Tasks::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20250319_072906_tasks
