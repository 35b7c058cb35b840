#pragma once

#include "database/items/images_exif_file.h"
#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tesvani::database {
class Connection;
}

// Metadata edits of chosen images: the rows first, then the files in the background.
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

//! Merges the edits (a flat EXIF JSON object) into the rows of the images and their stored
//! metadata in one transaction, then spawns the file writer. Success means the rows are committed.
utils::Result<void> update_exif(const Connection& conn, std::vector<std::int32_t> ids,
                                const nlohmann::json& edits, bool replace_keywords,
                                const Spawn& spawn);

//! Clears the metadata columns of the images in one transaction, then spawns the file writer
//! that removes all metadata from their files.
utils::Result<void> clear_exif(const Connection& conn, std::vector<std::int32_t> ids,
                               const Spawn& spawn);

//! `update_exif` for the images of the members of the given albums.
utils::Result<void> update_exif_by_dir_id(const Connection& conn,
                                          const std::vector<std::int32_t>& dir_ids,
                                          const nlohmann::json& edits, bool replace_keywords,
                                          const Spawn& spawn);

//! `clear_exif` for the images of the members of the given albums.
utils::Result<void> clear_exif_by_dir_id(const Connection& conn,
                                         const std::vector<std::int32_t>& dir_ids,
                                         const Spawn& spawn);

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

//! "YYYY:MM:DD HH:MM:SS" from RFC 3339 text, in the text's own offset; none when unreadable.
std::optional<std::string> exif_date_time(const std::string& rfc3339);

}  // namespace tesvani::database::items::images
