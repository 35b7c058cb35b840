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
    //! The offset of that date, "+HH:MM"; written with it, so that the file names one instant.
    std::optional<std::string> offset_time_original;
    //! The fraction of its second as digits; empty removes the file's own.
    std::optional<std::string> subsec_time_original;
    std::optional<std::string> model;
    std::optional<std::string> make;
    //! The stars 1 to 5 (0 for none), written with its percentage; above 5 it is not written.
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

//! The EXIF percentage that goes with a rating of 0 to 5 stars: 0, 1, 25, 50, 75, 99.
std::uint8_t rating_percent(std::uint32_t rating);

//! The short lower-case format name of a file from its first bytes, or none when the bytes name
//! no known format.
std::optional<std::string> detect_format(std::span<const std::uint8_t> head);

//! Writes the tags into the file and changes nothing else. In a JPEG or TIFF file the directories
//! of the EXIF block are edited in place: a value that fits its old room is written there, a new
//! or larger one goes after the block's existing data, and only the entries that lead to it
//! change, so the maker notes, the thumbnail and every other offset keep their bytes and place.
//! Where the file has an XMP packet, the rating, description and keywords go there too (its
//! other properties kept, else the packet is left as it was). A PNG's eXIf chunk and the EXIF
//! chunk of an extended WebP are edited the same way; other PNG and WebP files go through the
//! EXIF library, whose result is read back and compared with the file. The new content goes into
//! a temporary copy in the file's own folder, which then replaces the file (mode and owner kept).
//! A read-only file, an edit that does not fit (a JPEG's EXIF block holds 64 KB) or a block that
//! does not read fails with the reason and leaves the file's bytes untouched. Needs
//! `image_ops::init`. Blocks on file I/O.
utils::Result<void> write_exif_tags(const std::filesystem::path& path, const ExifTags& tags);

//! Removes the EXIF tags from the file except those that set how it looks (orientation, colour
//! space); the ICC profile, XMP, IPTC and comment stay. Same checks as `write_exif_tags`.
utils::Result<void> clear_exif_tags(const std::filesystem::path& path);

//! Removes a temporary copy that a killed writer left beside a photo (a name
//! `utils::dir::walker::is_edit_leftover` gives), unless a writer of this process is using it.
//! Whether it was removed.
bool remove_edit_leftover(const std::filesystem::path& path);

//! The content hash stored in `file_hash`: like the quick file hash but without the path.
utils::Result<std::string> content_hash(const std::filesystem::path& path);

}  // namespace tesvani::database::items::images
