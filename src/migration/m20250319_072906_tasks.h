#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20250319_072906_tasks {

//! Identifiers of the `tasks` table and its columns.
enum class Tasks { Table, Id, Type, Content, Extra, Status, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Tasks identifier);

//! Creates the `tasks` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20250319_072906_tasks
