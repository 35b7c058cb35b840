#pragma once

#include "migration/migration.h"

#include <string_view>

namespace tesvani::migration::m20220101_000001_images {

//! Identifiers of the `images` table and its columns.
enum class Images { Table, Id, Name, Path, Folder, Size, Width, Height, Mime, FileHash, RgbaHash, MetaHash, DateTime, Description, Rating, Keywords, Tags, Ocr, Exif, Extras, Thumbnail, Colors, Quality, ColorFeatures, Features, Faces, Camera, Latitude, Longitude, Location, CreatedAt, UpdatedAt, DeletedAt };

//! The snake-case text of an identifier, as written into SQL.
std::string_view to_string(Images identifier);

//! Creates the `images` table.
class Migration : public TableMigration {
public:
    Migration();
};

}  // namespace tesvani::migration::m20220101_000001_images
