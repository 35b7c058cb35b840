#pragma once

#include "database/items/images_exif_file.h"
#include "utils/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

namespace tesvani::image_meta {
struct DateTime;
}

// The file side of metadata edits: jobs, the background writer and its helpers.
namespace tesvani::database::items::images {

//! One file job of a metadata edit.
struct ChangeFileData {
    //! The tags to write; absent removes all metadata from the file.
    std::optional<ExifTags> exif;
    //! Whether the edit carried anything writable (date, make, model, GPS, description or the
    //! Windows part); a job without it fails.
    bool writable = true;
    std::string path;
    //! The content hash stored when the job was made.
    std::string file_hash;
};

//! Runs a task in the background; the metadata edits hand the file writer to it.
using Spawn = std::function<void(std::function<void()>)>;

//! Writes (or clears) each file's tags, one job after another; a failing file is logged and
//! left untouched. Then moves the stored content hash of every changed file: its own image row
//! and album members always, its faces and embedding only when no other image row keeps the old
//! hash. Returns only a failure to begin or commit that transaction. Blocks on file I/O.
utils::Result<void> change_exif(std::vector<ChangeFileData> jobs, const Connection& conn);

//! The description, Windows rating and Windows keywords of stored metadata.
struct StoredMeta {
    std::optional<std::string> description;
    std::optional<std::int64_t> rating;
    std::optional<std::string> keywords;
};

//! Reads stored metadata JSON text; none when it is not an EXIF object.
std::optional<StoredMeta> read_stored_meta(const std::string& exif_json);

//! Merges two ";"-separated keyword texts: parts sorted byte-wise without repeats.
std::string merge_keywords(const std::string& old_text, const std::string& new_text);

//! "YYYY:MM:DD HH:MM:SS": the wall clock of the date's own offset; none outside years 0 to 9999.
std::optional<std::string> exif_date_time(const image_meta::DateTime& value);

}  // namespace tesvani::database::items::images
