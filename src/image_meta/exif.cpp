/*
 * Reads the EXIF block of an image through exiv2 and answers questions about camera, date taken,
 * position, orientation and Windows tags. The from_ functions open bytes, a path or a block file
 * and pass the image to read_block, which copies the wanted tags into plain Field records and also
 * looks for a date in the XMP packet. The resulting ExifReader works on these copies, so no exiv2
 * object outlives the read. Exceptions raised while opening or reading end in the from_ functions
 * as an absent result. The name of the file being read is kept per thread, so that a warning can
 * be tied to it.
 */
#include "image_meta/exif.h"

#include "image_meta/text.h"
#include "utils/block_file.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tesvani::image_meta::exif {
namespace {

constexpr std::uint16_t TAG_MAKE = 271;
constexpr std::uint16_t TAG_MODEL = 272;
constexpr std::uint16_t TAG_DESCRIPTION = 270;
constexpr std::uint16_t TAG_DATE_TIME = 306;
constexpr std::uint16_t TAG_DATE_TIME_ORIGINAL = 36867;
constexpr std::uint16_t TAG_DATE_TIME_DIGITIZED = 36868;
constexpr std::uint16_t TAG_ORIENTATION = 274;
// is_asked_for tests the three offset tags, and likewise the three sub-second tags, as a range, so
// it relies on their numbers being consecutive.
constexpr std::uint16_t TAG_OFFSET_TIME = 36880;
constexpr std::uint16_t TAG_OFFSET_TIME_ORIGINAL = 36881;
constexpr std::uint16_t TAG_OFFSET_TIME_DIGITIZED = 36882;
constexpr std::uint16_t TAG_SUBSEC_TIME = 37520;
constexpr std::uint16_t TAG_SUBSEC_TIME_ORIGINAL = 37521;
constexpr std::uint16_t TAG_SUBSEC_TIME_DIGITIZED = 37522;

// Where an exiv2 group sits in our addressing; makernote and sub-image groups are not read.
std::optional<std::pair<std::uint8_t, Context>> place_of(const std::string& group) {
    if (group == "Image") return std::pair{std::uint8_t{0}, Context::Tiff};
    // The thumbnail's tags get directory number 1, which ExifReader::field skips, so a thumbnail's
    // orientation is not mistaken for the image's.
    if (group == "Thumbnail") return std::pair{std::uint8_t{1}, Context::Tiff};
    if (group == "Photo") return std::pair{std::uint8_t{0}, Context::Exif};
    if (group == "GPSInfo") return std::pair{std::uint8_t{0}, Context::Gps};
    if (group == "Iop") return std::pair{std::uint8_t{0}, Context::Interop};
    return std::nullopt;
}

// The elements of a rational value of the reader's type `V`; none for a value of another type.
template <typename V, typename Pairs>
void copy_rationals(const Exiv2::Value& value, Pairs& out) {
    // A failed cast yields null and leaves out empty, so a value of an unexpected class becomes a
    // field without elements.
    if (const auto* rational = dynamic_cast<const V*>(&value)) {
        for (const auto& [n, d] : rational->value_) out.emplace_back(n, d);
    }
}

// Copies one exiv2 entry into a Field, filling only the member that belongs to its kind. Readers
// must check kind before they look at a member.
Field to_field(const Exiv2::Exifdatum& datum, std::uint8_t ifd, Context context) {
    Field field;
    field.ifd = ifd;
    field.context = context;
    field.tag = datum.tag();
    const Exiv2::Value& value = datum.value();
    const long count = value.count();
    switch (value.typeId()) {
        case Exiv2::unsignedByte: {
            field.kind = ValueKind::Byte;
            // copy() writes size() bytes with no bound of its own, so the buffer must have that
            // size first.
            field.bytes.resize(static_cast<std::size_t>(value.size()));
            if (!field.bytes.empty()) value.copy(field.bytes.data(), Exiv2::littleEndian);
            break;
        }
        case Exiv2::asciiString: {
            field.kind = ValueKind::Ascii;
            std::vector<std::uint8_t> raw(static_cast<std::size_t>(value.size()));
            if (!raw.empty()) value.copy(raw.data(), Exiv2::littleEndian);
            field.texts = split_ascii(raw);
            break;
        }
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong: {
            // Both widths are stored as 32-bit numbers, so first_uint can treat them alike.
            field.kind = value.typeId() == Exiv2::unsignedShort ? ValueKind::Short : ValueKind::Long;
            for (long i = 0; i < count; ++i) field.numbers.push_back(static_cast<std::uint32_t>(value.toLong(i)));
            break;
        }
        case Exiv2::unsignedRational:
            // Numerator and denominator are kept apart; rational_parts divides later and can still
            // see a zero denominator.
            field.kind = ValueKind::Rational;
            copy_rationals<Exiv2::URationalValue>(value, field.rationals);
            break;
        case Exiv2::signedRational:
            field.kind = ValueKind::SignedRational;
            copy_rationals<Exiv2::RationalValue>(value, field.signed_rationals);
            break;
        // The content of other types is dropped but the tag is kept, so a lookup still shows that
        // it was present.
        default: field.kind = ValueKind::Other; break;
    }
    return field;
}

// Takes the result of ExifReader::field as it is, null included. Only the first text of the value
// counts, and a text of blanks gives an empty string, not an absent one.
std::optional<std::string> ascii_text(const Field* field) {
    if (!field || field->kind != ValueKind::Ascii || field->texts.empty()) return std::nullopt;
    if (!text::is_valid_utf8(field->texts.front())) return std::nullopt;
    return std::string(text::trim_whitespace(field->texts.front()));
}

// The caller must make sure that at + 1 lies inside s; there is no length check here.
bool two_digits(std::string_view s, std::size_t at, int& out) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

// "[year]:[month]:[day] [hour]:[minute]:[second]", nothing before or after.
std::optional<DateTime> parse_exif_date(std::string_view s) {
    // The length is tested first, which makes every fixed index below valid.
    if (s.size() != 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    int century, year2, month, day, hour, minute, second;
    if (!two_digits(s, 0, century) || !two_digits(s, 2, year2) || !two_digits(s, 5, month) || !two_digits(s, 8, day) ||
        !two_digits(s, 11, hour) || !two_digits(s, 14, minute) || !two_digits(s, 17, second))
        return std::nullopt;
    namespace chr = std::chrono;
    const chr::year_month_day ymd{chr::year(century * 100 + year2), chr::month(static_cast<unsigned>(month)),
                                  chr::day(static_cast<unsigned>(day))};
    // An unset date written as zeros fails here, since month 0 is not ok().
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The utc member holds bare clock values at this point, not a true instant. camera_time must
    // turn them into one before the date leaves this code.
    return DateTime{chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second), 0, 0};
}

// "+hh:mm" or "-hh:mm" in seconds; blanks (an unset tag) and anything else are absent.
std::optional<std::int32_t> parse_offset(std::string_view s) {
    int hours, minutes;
    // The length test comes first and guards the indexes after it. "-05:30" gives -(5 * 3600 + 30
    // * 60) = -19800.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !two_digits(s, 1, hours) ||
        !two_digits(s, 4, minutes) || hours > 23 || minutes > 59)
        return std::nullopt;
    return (hours * 3600 + minutes * 60) * (s[0] == '-' ? -1 : 1);
}

// The digits of a SubSecTime tag as a fraction of a second.
std::uint32_t parse_subseconds(std::string_view s) {
    // The digits are decimal places, so leading zeros count: "5" is 500000000 nanoseconds and
    // "050" is 50000000. Reading stops at the first other character, digits after the ninth are
    // ignored, and no digits give zero.
    std::uint32_t nanoseconds = 0;
    std::size_t count = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(c - '0');
        ++count;
    }
    if (count == 0) return 0;
    for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
    return nanoseconds;
}

// A camera clock: at the offset it was given with, else in the machine's zone on that date.
DateTime camera_time(const DateTime& wall, std::optional<std::int32_t> offset, std::uint32_t nanoseconds) {
    DateTime out = offset ? from_local(wall.utc, *offset) : from_zone_wall_clock(wall.utc);
    out.nanoseconds = nanoseconds;
    return out;
}

// An XMP date: "YYYY[-MM[-DD[Thh:mm[:ss[.s]]]]]" and an optional "Z" or "±hh:mm"; writers that
// copy the EXIF layout are read too.
std::optional<DateTime> parse_xmp_date(std::string_view s) {
    // This layout carries no offset, so the machine's zone decides.
    if (auto exif_layout = parse_exif_date(s)) return camera_time(*exif_layout, std::nullopt, 0);
    int century, year2, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (s.size() < 4 || !two_digits(s, 0, century) || !two_digits(s, 2, year2)) return std::nullopt;
    std::size_t at = 4;
    // Reads a separator and two digits, moving on only on success. A part that is missing leaves
    // its default and the position unchanged.
    const auto field = [&](char separator, int& out) {
        if (at + 3 > s.size() || s[at] != separator || !two_digits(s, at + 1, out)) return false;
        at += 3;
        return true;
    };
    // The chain stops at the first missing part: "2021-05" keeps day 1 and midnight, and a time is
    // read only after a full date.
    if (field('-', month) && field('-', day) && (at < s.size() && (s[at] == 'T' || s[at] == 't'))) {
        ++at;
        // Once the "T" is there, hours and minutes are required.
        if (at + 5 > s.size() || !two_digits(s, at, hour) || s[at + 2] != ':' || !two_digits(s, at + 3, minute))
            return std::nullopt;
        at += 5;
        // The result is ignored on purpose: seconds may be left out.
        field(':', second);
    }
    std::uint32_t nanoseconds = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t begin = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == begin) return std::nullopt;
        nanoseconds = parse_subseconds(s.substr(begin, at - begin));
    }
    std::optional<std::int32_t> offset;
    // Whatever is left must be exactly "Z" or a six-character offset. With nothing left the offset
    // stays absent, and camera_time takes the machine's zone.
    if (at < s.size()) {
        if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
            offset = 0;
        } else {
            offset = parse_offset(s.substr(at));
            if (!offset) return std::nullopt;
        }
    }
    namespace chr = std::chrono;
    const chr::year_month_day ymd{chr::year(century * 100 + year2), chr::month(static_cast<unsigned>(month)),
                                  chr::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const DateTime wall{chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second), 0, 0};
    return camera_time(wall, offset, nanoseconds);
}

// The XMP packet's date taken, if the packet was readable.
std::optional<DateTime> xmp_date(const Exiv2::XmpData& xmp) {
    // Tried in order of preference; a value that cannot be read as a date falls through to the
    // next key.
    for (const char* key : {"Xmp.exif.DateTimeOriginal", "Xmp.xmp.CreateDate"}) {
        const auto it = xmp.findKey(Exiv2::XmpKey(key));
        if (it == xmp.end()) continue;
        if (auto date = parse_xmp_date(text::trim_whitespace(it->toString()))) return date;
    }
    return std::nullopt;
}

// The parts of a rational or signed rational value; elements with a zero denominator are skipped.
std::vector<double> rational_parts(const Field& field) {
    // Fields of other kinds give an empty list, which coordinate reports as absent.
    std::vector<double> parts;
    if (field.kind == ValueKind::Rational) {
        for (const auto& [n, d] : field.rationals) {
            if (d != 0) parts.push_back(static_cast<double>(n) / static_cast<double>(d));
        }
    } else if (field.kind == ValueKind::SignedRational) {
        for (const auto& [n, d] : field.signed_rationals) {
            if (d != 0) parts.push_back(static_cast<double>(n) / static_cast<double>(d));
        }
    }
    return parts;
}

// Degrees, minutes and seconds; elements with a zero denominator are skipped and the rest close up.
// A signed value is negative when any of its parts is (writers put the sign on the degrees).
std::optional<double> coordinate(const Field* field) {
    if (!field) return std::nullopt;
    const std::vector<double> parts = rational_parts(*field);
    if (parts.empty()) return std::nullopt;
    // Magnitudes are added and the sign is applied at the end. For -33, 51, 0 this gives -33.85,
    // where adding the signed parts would give -32.15.
    const double degrees = std::abs(parts[0]);
    const double minutes = parts.size() > 1 ? std::abs(parts[1]) : 0.0;
    const double seconds = parts.size() > 2 ? std::abs(parts[2]) : 0.0;
    const bool negative = std::any_of(parts.begin(), parts.end(), [](double p) { return p < 0; });
    // Rounds to six decimals: 48 degrees, 51 minutes and 30 seconds become 48.858333.
    const double value = std::round(((degrees + minutes / 60.0) + seconds / 3600.0) * 1000000.0) / 1000000.0;
    return negative ? -value : value;
}

// A reference text whose first byte is `letter`; anything else (absent handled by the caller).
bool reference_is(const Field* field, char letter) {
    // field must not be null here.
    return field->kind == ValueKind::Ascii && !field->texts.empty() && !field->texts.front().empty() &&
           field->texts.front().front() == letter;
}

}  // namespace

namespace {
// The file the reader works on, per thread: the reader reports on the reading thread.
thread_local std::string_view SUBJECT;
}  // namespace

// Remembers the name set before, so nested scopes on one thread restore each other when they end
// in reverse order. Only a view is kept: the text behind file must outlive this object.
WarningSubject::WarningSubject(std::string_view file) : previous_(SUBJECT) { SUBJECT = file; }

WarningSubject::~WarningSubject() { SUBJECT = previous_; }

// The view is empty while no WarningSubject is alive on the calling thread.
std::string_view warning_subject() { return SUBJECT; }

// Splits at NUL bytes and keeps empty pieces in between: "A", NUL, NUL, "B" gives "A", "" and "B",
// while "A", NUL gives just "A".
std::vector<std::string> split_ascii(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    std::string current;
    for (std::uint8_t b : bytes) {
        if (b == 0) {
            texts.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before it is filled
            // again.
            current.clear();
        } else {
            current += static_cast<char>(b);
        }
    }
    // One empty piece at the end is dropped: a trailing NUL ends the last text.
    if (!current.empty()) texts.push_back(std::move(current));
    return texts;
}

namespace {

// Every field the reader's questions look at: the camera, description and date tags, the
// exposure fields, the GPS position and the Windows tags (those in any IFD).
bool is_asked_for(Context context, std::uint16_t tag) {
    // These tags pass in any context because windows_meta looks at every field without checking
    // where it sits. The list must match the cases there.
    switch (tag) {
        case 18246:
        case 18249:
        case 40091:
        case 40092:
        case 40093:
        case 40094:
        case 40095: return true;
        default: break;
    }
    switch (context) {
        case Context::Tiff:
            return tag == TAG_MAKE || tag == TAG_MODEL || tag == TAG_DESCRIPTION || tag == TAG_DATE_TIME ||
                   tag == TAG_ORIENTATION;
        case Context::Exif:
            // A tag left out here looks absent to readers made by from_block_file, even when the
            // file has it, so a new question to the reader needs its tag added in this function.
            return tag == TAG_DATE_TIME_ORIGINAL || tag == TAG_DATE_TIME_DIGITIZED || tag == 33434 || tag == 33437 ||
                   tag == 34855 || tag == 37386 || (tag >= TAG_OFFSET_TIME && tag <= TAG_OFFSET_TIME_DIGITIZED) ||
                   (tag >= TAG_SUBSEC_TIME && tag <= TAG_SUBSEC_TIME_DIGITIZED);
        // The two references and two coordinates that gps_lat_lon reads.
        case Context::Gps: return tag >= 1 && tag <= 4;
        default: return false;
    }
}

// Reads the block; with `asked_only`, keeps only the fields the reader's questions look at.
std::optional<ExifReader> read_block(Exiv2::Image::AutoPtr image, bool asked_only = false) {
    if (!image.get()) return std::nullopt;
    // Fills the EXIF and XMP containers; both are empty before this call.
    image->readMetadata();
    const Exiv2::ExifData& data = image->exifData();
    const std::optional<DateTime> from_xmp = xmp_date(image->xmpData());
    // An image with no EXIF tags still gets a reader when its XMP packet gave a date; the field
    // list is then empty.
    if (data.empty() && !from_xmp) return std::nullopt;
    std::vector<Field> fields;
    fields.reserve(asked_only ? 32 : data.count());
    for (const auto& datum : data) {
        const auto place = place_of(datum.groupName());
        // Entries from groups that place_of does not know, such as maker notes, are dropped in
        // both modes.
        if (!place || (asked_only && !is_asked_for(place->second, datum.tag()))) continue;
        fields.push_back(to_field(datum, place->first, place->second));
    }
    return ExifReader(std::move(fields), from_xmp);
}

// The EXIF reader's view of an open file, with a stdio stream's behaviour: a short read sets the
// end-of-file flag, a seek clears it and may go past the end, the size is the file's length.
class BlockIo final : public Exiv2::BasicIo {
public:
    BlockIo(utils::BlockFile& file, const std::string& path) : file_(file), path_(path) {}

    int open() override {
        position_ = 0;
        eof_ = false;
        error_ = false;
        return 0;
    }
    int close() override { return 0; }
    // The view is read-only: the write calls report that nothing was written.
    long write(const Exiv2::byte*, long) override { return 0; }
    long write(Exiv2::BasicIo&) override { return 0; }
    int putb(Exiv2::byte) override { return EOF; }
    Exiv2::DataBuf read(long count) override {
        // The count may come from a damaged file, so it is checked against the file's length
        // before memory is allocated for it.
        if (count < 0 || static_cast<std::size_t>(count) > size()) throw Exiv2::Error(Exiv2::kerInvalidMalloc);
        Exiv2::DataBuf buffer(count);
        // The buffer's size is set to what was really read, so a short read does not expose
        // unfilled bytes.
        buffer.size_ = read(buffer.pData_, buffer.size_);
        return buffer;
    }
    long read(Exiv2::byte* out, long count) override {
        if (count <= 0) return 0;
        auto n = file_.read_at(position_, std::span(out, static_cast<std::size_t>(count)));
        // A failed read leaves the position alone and sets the error flag, which stays set until
        // the next open().
        if (!n) {
            error_ = true;
            return 0;
        }
        position_ += *n;
        // Fewer bytes than asked for means the end was reached. Reading exactly up to the last
        // byte does not set the flag; the next read does.
        if (*n < static_cast<std::size_t>(count)) eof_ = true;
        return static_cast<long>(*n);
    }
    int getb() override {
        Exiv2::byte b = 0;
        return read(&b, 1) == 1 ? b : EOF;
    }
    void transfer(Exiv2::BasicIo&) override { throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "BlockIo::transfer"); }
    // Returns 0 on success and -1 when the target lies before the start; the position is then
    // unchanged.
    int seek(long offset, Position from) override {
        const long base = from == beg ? 0 : from == cur ? static_cast<long>(position_) : static_cast<long>(size());
        if (offset < 0 && -offset > base) return -1;
        position_ = static_cast<std::uint64_t>(base + offset);
        eof_ = false;
        return 0;
    }
    Exiv2::byte* mmap(bool writeable) override {
        // A writeable request is turned into an error, so both it and a failed mapping leave
        // through the same exception.
        auto bytes = writeable ? utils::Result<std::span<const std::uint8_t>>(utils::Error("read only")) : file_.map();
        if (!bytes) throw Exiv2::Error(Exiv2::kerCallFailed, path_, bytes.error().message(), "mmap");
        // The reader only reads through the pointer unless it asked for a writeable mapping.
        return const_cast<Exiv2::byte*>(bytes->data());
    }
    // Nothing to release: map() handed out a view that this object does not own.
    int munmap() override { return 0; }
    long tell() const override { return static_cast<long>(position_); }
    size_t size() const override { return static_cast<size_t>(file_.length()); }
    bool isopen() const override { return true; }
    int error() const override { return error_ ? 1 : 0; }
    bool eof() const override { return eof_; }
    std::string path() const override { return path_; }
#ifdef EXV_UNICODE_PATH
    std::wstring wpath() const override { return std::wstring(); }
#endif

private:
    // Both are references, so the file and the path must outlive this object. In from_block_file
    // they do, because the image that owns it is destroyed when read_block ends.
    utils::BlockFile& file_;
    const std::string& path_;
    std::uint64_t position_ = 0;
    bool eof_ = false;
    bool error_ = false;
};

}  // namespace

// Sets no warning subject itself, as bytes have no name; a caller that knows the file can hold a
// WarningSubject around the call.
std::optional<ExifReader> ExifReader::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    try {
        return read_block(Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size())));
    } catch (const std::exception&) {
        // Content the reader cannot parse has no EXIF block.
        return std::nullopt;
    }
}

std::optional<ExifReader> ExifReader::from_file(const std::string& path) {
    // Must be a named object: a temporary would end at once, before the reading starts.
    const WarningSubject subject(path);
    try {
        // Keeps the tags of every known group, unlike from_block_file.
        return read_block(Exiv2::ImageFactory::open(path, false));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ExifReader> ExifReader::from_block_file(utils::BlockFile& file, const std::string& path) {
    const WarningSubject subject(path);
    try {
        // The image takes ownership of the BlockIo. Passing true limits the copy to the tags that
        // is_asked_for lists.
        return read_block(Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(new BlockIo(file, path))), true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Looks in the main directory only, and the first match wins if a tag occurs twice. The pointer
// leads into fields_ and is valid only as long as this reader is.
const Field* ExifReader::field(Context context, std::uint16_t tag) const {
    for (const Field& f : fields_) {
        if (f.ifd == 0 && f.context == context && f.tag == tag) return &f;
    }
    return nullptr;
}

std::optional<std::string> ExifReader::make() const { return ascii_text(field(Context::Tiff, TAG_MAKE)); }
std::optional<std::string> ExifReader::model() const { return ascii_text(field(Context::Tiff, TAG_MODEL)); }
std::optional<std::string> ExifReader::description() const {
    return ascii_text(field(Context::Tiff, TAG_DESCRIPTION));
}

// Finds the date taken with its offset and fraction. "2021:07:01 12:00:00" with offset "+02:00"
// and sub-seconds "25" becomes 10:00:00 UTC, offset 7200 and 250000000 nanoseconds.
std::optional<DateTime> ExifReader::date_time() const {
    struct Source {
        Context context;
        std::uint16_t date, offset, subseconds;
    };
    // In order of preference: taken, digitized, then the general date, each with the offset and
    // sub-second tags that belong to it.
    static constexpr Source SOURCES[] = {
        {Context::Exif, TAG_DATE_TIME_ORIGINAL, TAG_OFFSET_TIME_ORIGINAL, TAG_SUBSEC_TIME_ORIGINAL},
        {Context::Exif, TAG_DATE_TIME_DIGITIZED, TAG_OFFSET_TIME_DIGITIZED, TAG_SUBSEC_TIME_DIGITIZED},
        {Context::Tiff, TAG_DATE_TIME, TAG_OFFSET_TIME, TAG_SUBSEC_TIME},
    };
    for (const Source& source : SOURCES) {
        const Field* chosen = field(source.context, source.date);
        // Only a missing tag moves on to the next source. The first date present decides, and if
        // it is unreadable the answer is absent.
        if (!chosen) continue;
        const auto text_value = ascii_text(chosen);
        if (!text_value) return std::nullopt;
        const auto wall = parse_exif_date(*text_value);
        if (!wall) return std::nullopt;
        // The offset and sub-second tags lie in the Exif context even for the date of the Tiff
        // context.
        auto offset = ascii_text(field(Context::Exif, source.offset));
        // The general offset tag steps in when the specific one is missing or unreadable. If that
        // fails too, camera_time uses the machine's zone.
        if (!offset || !parse_offset(*offset)) offset = ascii_text(field(Context::Exif, TAG_OFFSET_TIME));
        const auto subseconds = ascii_text(field(Context::Exif, source.subseconds));
        return camera_time(*wall, offset ? parse_offset(*offset) : std::nullopt,
                           subseconds ? parse_subseconds(*subseconds) : 0);
    }
    return std::nullopt;
}

std::optional<std::pair<double, double>> ExifReader::gps_lat_lon() const {
    const Field* lat_ref = field(Context::Gps, 1);
    const Field* lon_ref = field(Context::Gps, 3);
    const auto lat = coordinate(field(Context::Gps, 2));
    const auto lon = coordinate(field(Context::Gps, 4));
    // A position needs both halves; one alone is reported as absent.
    if (!lat || !lon) return std::nullopt;
    // With no reference tag the latitude keeps its own sign.
    const bool lat_negative = lat_ref && !reference_is(lat_ref, 'N');
    const bool lon_negative = lon_ref && lon_ref->kind == ValueKind::Ascii && !lon_ref->texts.empty() &&
                              !lon_ref->texts.front().empty() && lon_ref->texts.front().front() != 'E';
    // A reference of the negative side makes the value negative; otherwise its own sign holds.
    return std::pair{lat_negative ? -std::abs(*lat) : *lat, lon_negative ? -std::abs(*lon) : *lon};
}

// Goes through the fields of every directory, not just the main one; when a tag occurs more than
// once, the last one sets the value.
std::optional<WindowsMetadata> ExifReader::windows_meta() const {
    WindowsMetadata meta;
    for (const Field& f : fields_) {
        switch (f.tag) {
            case 18246: meta.rating = first_uint(f); break;
            case 18249: meta.rating_percent = first_uint(f); break;
            case 40091: meta.title = value_to_string(f); break;
            case 40092: meta.comment = value_to_string(f); break;
            case 40093: meta.author = value_to_string(f); break;
            case 40094: meta.keywords = value_to_string(f); break;
            case 40095: meta.subject = value_to_string(f); break;
            default: break;
        }
    }
    // A result equal to an empty record means no tag gave a value, which is reported as absent.
    if (meta == WindowsMetadata{}) return std::nullopt;
    return meta;
}

std::optional<std::uint32_t> ExifReader::orientation() const {
    const Field* f = field(Context::Tiff, TAG_ORIENTATION);
    if (!f) return std::nullopt;
    // The number is returned as stored, with no range check, so callers must handle values that
    // are no known orientation.
    return first_uint(*f);
}

// The first element of an unsigned integer value, whichever of the three widths it was stored in.
// An empty value or another kind is absent.
std::optional<std::uint32_t> first_uint(const Field& field) {
    if (field.kind == ValueKind::Byte) {
        if (field.bytes.empty()) return std::nullopt;
        return field.bytes.front();
    }
    if (field.kind == ValueKind::Short || field.kind == ValueKind::Long) {
        if (field.numbers.empty()) return std::nullopt;
        return field.numbers.front();
    }
    return std::nullopt;
}

// Decodes a text stored as ASCII or as bytes. Bytes go by their byte order mark, and without one
// they are taken as little-endian UTF-16, the form Windows writes.
std::optional<std::string> value_to_string(const Field& field) {
    if (field.kind == ValueKind::Ascii) {
        if (field.texts.empty() || !text::is_valid_utf8(field.texts.front())) return std::nullopt;
        // Not trimmed, unlike ascii_text.
        return field.texts.front();
    }
    if (field.kind != ValueKind::Byte) return std::nullopt;
    const std::vector<std::uint8_t>& b = field.bytes;
    std::optional<std::string> decoded;
    // The mark itself is left out of the text. If the rest is not valid UTF-8, decoded stays empty
    // and the last check below refuses the value as well.
    if (b.size() >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) {
        std::string body(b.begin() + 3, b.end());
        if (text::is_valid_utf8(body)) decoded = std::move(body);
    } else if (b.size() >= 2 && b[0] == 0xff && b[1] == 0xfe) {
        decoded = text::utf16_to_utf8(std::span(b).subspan(2), true);
    } else if (b.size() >= 2 && b[0] == 0xfe && b[1] == 0xff) {
        decoded = text::utf16_to_utf8(std::span(b).subspan(2), false);
    } else {
        decoded = text::utf16_to_utf8(b, true);
    }
    if (decoded) {
        // Strips the padding and terminator: the bytes 48 00 69 00 00 00 decode to "Hi" and a NUL,
        // and "Hi" is returned. A value of nothing but NULs gives an empty text, not an absent
        // one.
        const std::size_t begin = decoded->find_first_not_of('\0');
        if (begin == std::string::npos) return std::string();
        const std::size_t end = decoded->find_last_not_of('\0');
        return decoded->substr(begin, end - begin + 1);
    }
    // Bytes that did not decode get a last chance as plain UTF-8, which covers writers that stored
    // the text without converting it.
    std::string raw(b.begin(), b.end());
    if (text::is_valid_utf8(raw)) return raw;
    return std::nullopt;
}

}  // namespace tesvani::image_meta::exif
