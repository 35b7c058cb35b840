#pragma once

#include "image_meta/date_time.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvani::utils {
class BlockFile;
}

// One parsed EXIF block and the questions metadata extraction asks of it.
namespace tesvani::image_meta::exif {

//! Where a tag lives: the IFD itself, or its Exif, GPS or interoperability sub-IFD.
enum class Context : std::uint8_t { Tiff, Exif, Gps, Interop };

//! The value kinds this module reads; every other kind is `Other`.
enum class ValueKind : std::uint8_t { Byte, Ascii, Short, Long, Rational, SignedRational, Other };

//! One stored field. Only the member matching `kind` is filled.
struct Field {
    std::uint8_t ifd = 0;  // 0 primary image, 1 thumbnail
    Context context = Context::Tiff;
    std::uint16_t tag = 0;
    ValueKind kind = ValueKind::Other;
    std::vector<std::uint8_t> bytes;                                  // Byte
    std::vector<std::string> texts;                                   // Ascii, split at NUL bytes
    std::vector<std::uint32_t> numbers;                               // Short, Long
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rationals;  // Rational
    std::vector<std::pair<std::int32_t, std::int32_t>> signed_rationals;  // SignedRational
};

//! Windows rating and XP text tags.
struct WindowsMetadata {
    std::optional<std::uint32_t> rating;
    std::optional<std::uint32_t> rating_percent;
    std::optional<std::string> title;
    std::optional<std::string> comment;
    std::optional<std::string> author;
    std::optional<std::string> keywords;
    std::optional<std::string> subject;
    std::optional<std::string> application_notes;

    bool operator==(const WindowsMetadata&) const = default;
};

//! Names the file whose metadata the calling thread reads in the reader's warning lines, for one
//! scope ("Warning: <file>: <text>"); `file` must outlive the scope.
class WarningSubject {
public:
    explicit WarningSubject(std::string_view file);
    ~WarningSubject();
    WarningSubject(const WarningSubject&) = delete;
    WarningSubject& operator=(const WarningSubject&) = delete;

private:
    std::string_view previous_;
};
//! The file named by the innermost `WarningSubject` of the calling thread; empty without one.
std::string_view warning_subject();

//! Splits ASCII field bytes at every NUL byte, dropping one empty piece at the end.
std::vector<std::string> split_ascii(std::span<const std::uint8_t> bytes);

//! A read-only EXIF block, fields in stored order (the primary image's before the thumbnail's).
class ExifReader {
public:
    explicit ExifReader(std::vector<Field> fields, std::optional<image_meta::DateTime> xmp_date = std::nullopt)
        : fields_(std::move(fields)), xmp_date_(xmp_date) {}

    //! Parses the EXIF block of image bytes (TIFF, JPEG, PNG, HEIF, WebP and raw containers),
    //! continuing past damaged fields (each reported as a "Warning: " line on standard error).
    //! Absent when the content has neither a readable EXIF block nor a date in its XMP packet.
    static std::optional<ExifReader> from_bytes(std::span<const std::uint8_t> bytes);
    //! The same, reading the file only as far as the reader needs.
    static std::optional<ExifReader> from_file(const std::string& path);
    //! The same over a file that is already open, reading through its held blocks, keeping only
    //! the fields that the questions below look at; `path` only names the file in messages.
    static std::optional<ExifReader> from_block_file(utils::BlockFile& file, const std::string& path);

    //! The field of the primary image under a context and tag, if stored.
    const Field* field(Context context, std::uint16_t tag) const;
    const std::vector<Field>& fields() const { return fields_; }

    //! The texts without the blanks cameras pad them with.
    std::optional<std::string> make() const;
    std::optional<std::string> model() const;
    std::optional<std::string> description() const;
    //! DateTimeOriginal, else DateTimeDigitized, else DateTime, with its sub-seconds. Its own
    //! offset tag (else OffsetTime) gives the instant; without one the camera's clock is taken as
    //! the machine's local time on that date.
    std::optional<image_meta::DateTime> date_time() const;
    //! The XMP packet's exif:DateTimeOriginal, else its xmp:CreateDate, read by the same rule.
    std::optional<image_meta::DateTime> xmp_date_time() const { return xmp_date_; }
    //! (latitude, longitude) in decimal degrees, south and west negative; unsigned or signed
    //! rationals, a south or west reference making the value negative whatever its own sign.
    std::optional<std::pair<double, double>> gps_lat_lon() const;
    std::optional<WindowsMetadata> windows_meta() const;
    //! Tag 274 of the primary image, when it holds an integer.
    std::optional<std::uint32_t> orientation() const;

private:
    std::vector<Field> fields_;
    std::optional<image_meta::DateTime> xmp_date_;
};

//! The unsigned integer at index 0 of a Byte, Short or Long value.
std::optional<std::uint32_t> first_uint(const Field& field);

//! The text of an XP tag value (UTF-16 or UTF-8 bytes by byte-order mark) or an ASCII value.
std::optional<std::string> value_to_string(const Field& field);

}  // namespace tesvani::image_meta::exif
