#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241009_135030_persons {

//! Identifiers of the `persons` table and its columns.
enum class Persons { Table, Id, Name, Face, Faces, Images, Features, Description, Auto, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Persons identifier);

//! Creates the `persons` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241009_135030_persons
