#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The file side of metadata edits: EXIF tags written into, or removed from, one photo file.
namespace tesvani::database::items::images {

//! GPS coordinates in decimal degrees, negative for south and west.
struct TagPosition {
    double latitude = 0;
    double longitude = 0;
};

//! The tags a metadata edit writes; an absent field leaves the file's tag as it is.
struct ExifTags {
    std::optional<std::string> description;
    std::optional<TagPosition> position;
    //! Already in the EXIF form "YYYY:MM:DD HH:MM:SS".
    std::optional<std::string> datetime_original;
    std::optional<std::string> model;
    std::optional<std::string> make;
    //! Written (with its percentage) only when it is 4 or less.
    std::optional<std::uint32_t> rating;
    std::optional<std::string> title;
    std::optional<std::string> comment;
    std::optional<std::string> author;
    std::optional<std::string> keywords;
    std::optional<std::string> subject;
};

//! One unsigned rational of a GPS tag.
struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
    bool operator==(const Rational&) const = default;
};

//! Degrees/1, minutes/1 and seconds/100 of a coordinate's absolute value; seconds are rounded
//! half away from zero and do not carry into the minutes.
std::vector<Rational> gps_rationals(double value);

//! The EXIF percentage that goes with a rating of 0 to 4 (99 for 4).
std::uint8_t rating_percent(std::uint32_t rating);

//! The short lower-case format name of a file from its first bytes, or none when the bytes name
//! no known format.
std::optional<std::string> detect_format(std::span<const std::uint8_t> head);

//! Writes the tags into the file, keeping its other metadata and its image data. The file is
//! rewritten through a temporary copy in its own folder and an atomic rename, so it is either the
//! old or the new file; a file whose existing metadata cannot be read is left untouched and fails.
//! Blocks on file I/O.
utils::Result<void> write_exif_tags(const std::filesystem::path& path, const ExifTags& tags);

//! Removes all metadata from the file, keeping the image data; same safety as `write_exif_tags`.
utils::Result<void> clear_exif_tags(const std::filesystem::path& path);

//! The content hash stored in `file_hash`: like the quick file hash but without the path.
utils::Result<std::string> content_hash(const std::filesystem::path& path);

}  // namespace tesvani::database::items::images
