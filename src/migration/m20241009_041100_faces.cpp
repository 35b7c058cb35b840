/*
 * Defines the faces table by pairing names looked up through the Faces enum with SQL column types,
 * and passes the result to TableMigration.
 */
#include "migration/m20241009_041100_faces.h"

#include <array>

namespace tesvani::migration::m20241009_041100_faces {
namespace {
// Position ties each name to its enumerator, with "faces" at index 0 for the table.
constexpr std::array<std::string_view, 13> NAMES = {
    "faces",
    "id",
    "path",
    "person_id",
    "features",
    "b_box",
    "file_hash",
    "rgba_hash",
    "face_hash",
    "emotion",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// Faces::BBox is 5 and yields "b_box", with the underscore that queries must use too.
std::string_view to_string(Faces identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// Uniqueness rests on face_hash, not path, so several rows may share one path. Emotion becomes 0
// when an insert omits it, but an explicit NULL is kept as NULL. No foreign key is declared on
// person_id.
Migration::Migration()
    : TableMigration("m20241009_041100_faces", to_string(Faces::Table),
                     {
                         {to_string(Faces::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Faces::Path), "varchar NOT NULL"},
                         {to_string(Faces::PersonId), "integer NULL"},
                         {to_string(Faces::Features), "jsonb_text NOT NULL"},
                         {to_string(Faces::BBox), "json_text NOT NULL"},
                         {to_string(Faces::FileHash), "varchar NOT NULL"},
                         {to_string(Faces::RgbaHash), "varchar NOT NULL"},
                         {to_string(Faces::FaceHash), "varchar NOT NULL UNIQUE"},
                         {to_string(Faces::Emotion), "integer NULL DEFAULT 0"},
                         {to_string(Faces::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(Faces::UpdatedAt), "timestamp_text NULL"},
                         {to_string(Faces::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241009_041100_faces
