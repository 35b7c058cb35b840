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

// The file side of metadata edits: jobs, their outcome and the file writer.
namespace tesvani::database::items::images {

//! One file job of a metadata edit.
struct ChangeFileData {
    //! The image row the job belongs to.
    std::int32_t id = 0;
    //! The tags to write; absent removes all metadata from the file.
    std::optional<ExifTags> exif;
    //! Whether the edit carried any tag to write; a job without one fails.
    bool writable = true;
    std::string path;
    //! The content hash stored when the job was made.
    std::string file_hash;
};

//! A file an edit did not change, and why.
struct RefusedFile {
    std::int32_t id = 0;
    std::string path;
    std::string reason;
    //! The reason's kind, for a notice in the user's language: "unsupported_type",
    //! "unknown_type", "missing", "read_only", "too_large" or "not_kept".
    std::string kind;
};

//! What an edit did to the files of its images (their rows were committed before): the ids whose
//! files were written, in row order, and the files left as they were.
struct EditOutcome {
    std::vector<std::int32_t> written;
    std::vector<RefusedFile> refused;
};

//! A file whose content hash changed when its job was written.
struct MovedHash {
    std::string new_hash;
    std::string path;
    std::string old_hash;
};

//! Writes (or clears) one job's file; the content hash move when its bytes changed. Blocks on
//! file I/O.
utils::Result<std::optional<MovedHash>> write_file(ChangeFileData& job);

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
