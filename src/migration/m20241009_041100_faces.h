#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20241009_041100_faces {

//! Identifiers of the `faces` table and its columns.
enum class Faces { Table, Id, Path, PersonId, Features, BBox, FileHash, RgbaHash, FaceHash, Emotion, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Faces identifier);

//! Creates the `faces` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20241009_041100_faces
