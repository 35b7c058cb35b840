// Raw bytes as an image file whose EXIF block is read, and every field the indexer takes.
#include "image_meta/exif.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = tesvani::image_meta::exif::ExifReader::from_bytes(std::span(data, size));
    if (!reader) return 0;
    (void)reader->make();
    (void)reader->model();
    (void)reader->description();
    (void)reader->date_time();
    (void)reader->gps_lat_lon();
    (void)reader->windows_meta();
    (void)reader->orientation();
    for (const auto& field : reader->fields()) (void)tesvani::image_meta::exif::value_to_string(field);
    return 0;
}
