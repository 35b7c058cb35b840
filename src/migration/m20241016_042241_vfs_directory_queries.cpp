/*
 * Pairs the table's SQL names with column definitions and hands them to TableMigration, which
 * builds the create and drop statements from them. An enum value is the index into the name array,
 * so the enum and the array must keep the same order. The names are views of string literals, so
 * the views the base class stores stay valid for the whole run.
 */
#include "migration/m20241016_042241_vfs_directory_queries.h"

#include <array>

namespace tesvani::migration::m20241016_042241_vfs_directory_queries {
namespace {
// Entry 0 is the table itself and the columns follow from 1: DirectoryId has the value 2 and gives
// directory_id. Too few entries would still compile and leave empty names at the end.
constexpr std::array<std::string_view, 16> NAMES = {
    "virtual_directory_queries",
    "id",
    "directory_id",
    "path",
    "file_name",
    "ocr_text",
    "image_description",
    "location",
    "date_range",
    "semantic",
    "color",
    "faces",
    "images",
    "created_at",
    "updated_at",
    "deleted_at",
};
}  // namespace

std::string_view to_string(VirtualDirectoryQueries identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// An insert must supply directory_id and created_at; id is assigned when left out, and the other
// columns may stay NULL.
Migration::Migration()
    : TableMigration("m20241016_042241_vfs_directory_queries", to_string(VirtualDirectoryQueries::Table),
                     {
                         {to_string(VirtualDirectoryQueries::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(VirtualDirectoryQueries::DirectoryId), "integer NOT NULL"},
                         {to_string(VirtualDirectoryQueries::Path), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::FileName), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::OcrText), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::ImageDescription), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::Location), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::DateRange), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::Semantic), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::Color), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::Faces), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::Images), "json_text NULL"},
                         {to_string(VirtualDirectoryQueries::CreatedAt), "timestamp_text NOT NULL"},
                         {to_string(VirtualDirectoryQueries::UpdatedAt), "timestamp_text NULL"},
                         {to_string(VirtualDirectoryQueries::DeletedAt), "timestamp_text NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241016_042241_vfs_directory_queries
