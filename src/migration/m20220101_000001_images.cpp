/*
 * Describes the images table as data: a table of SQL names indexed by the Images enum, and a
 * constructor that hands the migration's name, the table name and the column list to
 * TableMigration. Both the table name and the column names go through to_string, so each SQL name
 * is spelled once, in NAMES.
 */
#include "migration/m20220101_000001_images.h"

#include <array>

namespace tesvani::migration::m20220101_000001_images {
namespace {
// Entries must stand in the exact order of the Images enumerators, with the table's own name first
// because Images::Table is 0. Swapping two entries still compiles but gives two columns each
// other's type. An entry too many is a compile error, while one too few leaves an empty name at
// the end.
constexpr std::array<std::string_view, 33> NAMES = {
    "images",
    "id",
    "name",
    "path",
    "folder",
    "size",
    "width",
    "height",
    "mime",
    "file_hash",
    "rgba_hash",
    "meta_hash",
    "date_time",
    "description",
    "rating",
    "keywords",
    "tags",
    "ocr",
    "exif",
    "extras",
    "thumbnail",
    "colors",
    "quality",
    "color_features",
    "features",
    "faces",
    "camera",
    "latitude",
    "longitude",
    "location",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

// The enumerator's value is the index: Images::MetaHash is 11, so the result is "meta_hash". The
// index is not range-checked, so only declared enumerators may be passed. The view points at a
// string literal and never dangles.
std::string_view to_string(Images identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// UNIQUE on path covers every row, so a row that merely has deleted_at set still occupies its
// path. Columns marked NULL may be left out of an insert; the NOT NULL ones have no default, so
// apart from id an insert must supply them.
Migration::Migration()
    : TableMigration("m20220101_000001_images", to_string(Images::Table),
                     {
                         {to_string(Images::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Images::Name), "varchar NOT NULL"},
                         {to_string(Images::Path), "varchar NOT NULL UNIQUE"},
                         {to_string(Images::Folder), "varchar NOT NULL"},
                         {to_string(Images::Size), "integer NOT NULL"},
                         {to_string(Images::Width), "integer NULL"},
                         {to_string(Images::Height), "integer NULL"},
                         {to_string(Images::Mime), "varchar NOT NULL"},
                         {to_string(Images::FileHash), "varchar NOT NULL"},
                         {to_string(Images::RgbaHash), "varchar NULL"},
                         {to_string(Images::MetaHash), "varchar NULL"},
                         {to_string(Images::DateTime), "timestamp_text NULL"},
                         {to_string(Images::Description), "varchar NULL"},
                         {to_string(Images::Rating), "integer NULL"},
                         {to_string(Images::Keywords), "varchar NULL"},
                         {to_string(Images::Tags), "varchar NULL"},
                         {to_string(Images::Ocr), "varchar NULL"},
                         {to_string(Images::Exif), "json_text NULL"},
                         {to_string(Images::Extras), "json_text NULL"},
                         {to_string(Images::Thumbnail), "varchar NULL"},
                         {to_string(Images::Colors), "json_text NULL"},
                         {to_string(Images::Quality), "float NULL"},
                         {to_string(Images::ColorFeatures), "jsonb_text NULL"},
                         {to_string(Images::Features), "jsonb_text NULL"},
                         {to_string(Images::Faces), "integer NULL"},
                         {to_string(Images::Camera), "varchar NULL"},
                         {to_string(Images::Latitude), "real NULL"},
                         {to_string(Images::Longitude), "real NULL"},
                         {to_string(Images::Location), "varchar NULL"},
                         {to_string(Images::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(Images::UpdatedAt), "timestamp_text NULL"},
                         {to_string(Images::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20220101_000001_images
