#include "database/connection.h"
#include "database/items/images.h"
#include "database/prepared.h"

#include <fmt/core.h>

#include <string>

namespace tesvani::database::items::images {
namespace {

// On a known path the file's own columns are replaced; what the user or other tasks gave the row
// (name, folder, rating, keywords, tags, extras, creation time, the soft-deletion) stays, and so does
// a description the file no longer states; `updated_at` records the read, which the known-file
// test compares with the file's status change. The analysis results are replaced only by results:
// a record without them keeps what was stored for the same content, and a changed content
// drops them.
constexpr std::string_view UPSERT = R"(
INSERT INTO images (name, path, folder, size, width, height, mime, file_hash, rgba_hash, meta_hash,
    date_time, description, rating, keywords, tags, ocr, exif, extras, thumbnail, colors, quality,
    color_features, features, faces, camera, latitude, longitude, location, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(path) DO UPDATE SET size = excluded.size, width = excluded.width,
    height = excluded.height, mime = excluded.mime, file_hash = excluded.file_hash,
    meta_hash = excluded.meta_hash, date_time = excluded.date_time,
    description = coalesce(excluded.description, images.description), thumbnail = excluded.thumbnail,
    ocr = CASE WHEN images.file_hash = excluded.file_hash THEN coalesce(excluded.ocr, images.ocr) ELSE excluded.ocr END,
    colors = CASE WHEN images.file_hash = excluded.file_hash THEN coalesce(excluded.colors, images.colors) ELSE excluded.colors END,
    quality = CASE WHEN images.file_hash = excluded.file_hash THEN coalesce(excluded.quality, images.quality) ELSE excluded.quality END,
    features = CASE WHEN images.file_hash = excluded.file_hash THEN coalesce(excluded.features, images.features) ELSE excluded.features END,
    faces = CASE WHEN images.file_hash = excluded.file_hash THEN coalesce(excluded.faces, images.faces) ELSE excluded.faces END,
    camera = excluded.camera, exif = excluded.exif,
    latitude = excluded.latitude, longitude = excluded.longitude, location = excluded.location,
    updated_at = excluded.created_at)";

// A copy of content analysed before takes the analysis results of an analysed row of its hash,
// since the hash is never queued for analysis again.
std::string copy_analysis_sql(const std::string& source_analysed, const std::string& target_analysed) {
    return fmt::format(R"(
UPDATE images SET (features, faces, ocr, quality, colors, color_features, rgba_hash) = (
    SELECT a.features, a.faces, a.ocr, a.quality, a.colors, a.color_features, a.rgba_hash
    FROM images AS a WHERE a.file_hash = images.file_hash AND a.path <> images.path AND {0} LIMIT 1)
WHERE path = ? AND NOT {1} AND EXISTS (
    SELECT 1 FROM images AS a WHERE a.file_hash = images.file_hash AND a.path <> images.path
    AND {0}))", source_analysed, target_analysed);
}

Value text_of(const std::optional<entity::Json>& json) { return json ? Value(json->text) : Value(); }

Params params_of(const Image& image, const std::string& now) {
    return {image.name,
            image.path,
            image.folder,
            image.size,
            image.width,
            image.height,
            image.mime,
            image.file_hash,
            image.rgba_hash,
            image.meta_hash,
            image.date_time ? Value(image.date_time->to_rfc3339()) : Value(),
            image.description,
            image.rating,
            image.keywords,
            image.tags,
            image.ocr,
            text_of(image.exif),
            text_of(image.extras),
            image.thumbnail,
            text_of(image.colors),
            image.quality ? Value(static_cast<double>(*image.quality)) : Value(),
            text_of(image.color_features),
            text_of(image.features),
            image.faces,
            image.camera,
            image.latitude ? Value(image.latitude->text) : Value(),
            image.longitude ? Value(image.longitude->text) : Value(),
            image.location,
            now};
}

}  // namespace

utils::Result<void> Image::upserts(const Connection& conn, const std::vector<Image>& records,
                                   const std::function<std::string(std::string_view table)>& analysed) {
    if (records.empty()) return utils::ok();
    const std::string copy = copy_analysis_sql("(" + analysed("a") + ")", "(" + analysed("images") + ")");
    return conn.transaction([&](Session& tx) -> utils::Result<void> {
        // Prepared once per chunk: compiling these statements cost more than running them.
        auto upsert = prepare(tx, UPSERT);
        if (!upsert) return std::move(upsert).error().context("prepare image upsert");
        for (const Image& image : records) {
            const std::string now = entity::DateTime::now_utc().to_rfc3339();
            if (auto written = upsert->execute(params_of(image, now)); !written) {
                return std::move(written).error().context("upsert image " + image.path);
            }
        }
        auto copy_to = prepare(tx, copy);
        if (!copy_to) return std::move(copy_to).error().context("prepare analysis copy");
        for (const Image& image : records) {
            if (auto copied = copy_to->execute({image.path}); !copied) {
                return std::move(copied).error().context("copy analysis to " + image.path);
            }
        }
        return utils::ok();
    });
}

}  // namespace tesvani::database::items::images
