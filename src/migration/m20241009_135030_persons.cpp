/*
 * Defines the persons table from the Persons enum, its parallel name array and a list of column
 * types that TableMigration receives.
 */
#include "migration/m20241009_135030_persons.h"

#include <array>

namespace tesvani::migration::m20241009_135030_persons {
namespace {
// Order matters most where names are alike: "face" is index 3 and "faces" index 4, and swapping
// them would put the varchar type on faces and the integer type on face.
constexpr std::array<std::string_view, 12> NAMES = {
    "persons",
    "id",
    "name",
    "face",
    "faces",
    "images",
    "features",
    "description",
    "auto",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// The cast is needed because a scoped enum does not convert to an index by itself.
std::string_view to_string(Persons identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// Besides the generated id, an insert must supply only name and created_at. Names may repeat, so
// id is what identifies a row.
Migration::Migration()
    : TableMigration("m20241009_135030_persons", to_string(Persons::Table),
                     {
                         {to_string(Persons::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Persons::Name), "varchar NOT NULL"},
                         {to_string(Persons::Face), "varchar NULL"},
                         {to_string(Persons::Faces), "integer NULL"},
                         {to_string(Persons::Images), "integer NULL"},
                         {to_string(Persons::Features), "jsonb_text NULL"},
                         {to_string(Persons::Description), "varchar NULL"},
                         {to_string(Persons::Auto), "boolean NULL"},
                         {to_string(Persons::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(Persons::UpdatedAt), "timestamp_text NULL"},
                         {to_string(Persons::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241009_135030_persons
