#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241203_025042_embeddings {

//! Identifiers of the `embeddings` table and its columns.
enum class Embeddings { Table, Id, FileHash, Type, Vector };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Embeddings identifier);

//! Creates the `embeddings` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241203_025042_embeddings
