#pragma once

#include "image_meta/date_time.h"
#include "image_meta/exif_data.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tesvani::image_meta {

//! What indexing stores about one image file.
struct Metadata {
    ExifData exif;
    std::string name;  // the last path component, invalid UTF-8 replaced
    std::string hash;  // content hash, 16 upper-case hexadecimal digits
    std::optional<std::uint32_t> width;   // as shown (EXIF orientation applied); both or neither
    std::optional<std::uint32_t> height;
    std::optional<DateTime> date_time;    // the date taken
    std::uint64_t size = 0;               // bytes, from the file's status
};

//! Examines one image file: size, dimensions (header, else camera raw), content hash (length,
//! then the whole file or its first and last 128 KiB), EXIF fields with a place for a GPS
//! position, and the date taken (EXIF, else XMP, else the file name, else the file times). Fails only
//! with the operating system's error when the file cannot be examined at all. Blocks on I/O.
utils::Result<Metadata> get_metadata(const std::filesystem::path& path);

//! The earlier of the file's modification and creation times, at the offset of the machine's
//! zone then (the epoch when neither is known); absent when the status query fails.
std::optional<DateTime> get_date_time(const std::filesystem::path& path);

//! The place name of a position, nearest place of the built-in database without a distance
//! limit: the country's Chinese name and "," (nothing in China), then the place's full name;
//! absent when the database holds no place.
std::optional<std::string> place_text(double latitude, double longitude);

}  // namespace tesvani::image_meta
