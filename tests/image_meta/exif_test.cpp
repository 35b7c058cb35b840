/*
 * Checks how ExifReader turns raw tag fields into texts, dates, positions and Windows tags. The
 * helpers build fields by hand, so no image file is involved: a reader is made from a list of
 * fields and asked for one value at a time. Missing or unusable input is expected as an absent
 * value, which differs from a present but empty text. Dates without an offset depend on the
 * machine's zone, so that test sets the zone itself.
 */
#include "image_meta/exif.h"

#include "image_meta/write.h"
#include "support/scoped_zone.h"

#include <gtest/gtest.h>

namespace tesvani::image_meta::exif {
namespace {

// ifd 0 is the primary image and 1 the thumbnail; the texts are the tag's values, already split at
// their NUL ends.
Field ascii(Context context, std::uint16_t tag, std::vector<std::string> texts, std::uint8_t ifd = 0) {
    Field f;
    f.ifd = ifd;
    f.context = context;
    f.tag = tag;
    f.kind = ValueKind::Ascii;
    f.texts = std::move(texts);
    return f;
}

// Pairs are numerator and denominator, kept unreduced, so a test can hand in a zero denominator.
Field rational(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values) {
    Field f;
    f.context = Context::Gps;
    f.tag = tag;
    f.kind = ValueKind::Rational;
    f.rationals = std::move(values);
    return f;
}

// For positions that carry the sign in the degrees instead of in a reference tag.
Field signed_rational(std::uint16_t tag, std::vector<std::pair<std::int32_t, std::int32_t>> values) {
    Field f;
    f.context = Context::Gps;
    f.tag = tag;
    f.kind = ValueKind::SignedRational;
    f.signed_rationals = std::move(values);
    return f;
}

Field bytes(std::uint16_t tag, std::vector<std::uint8_t> value, std::uint8_t ifd = 0) {
    Field f;
    f.ifd = ifd;
    f.tag = tag;
    f.kind = ValueKind::Byte;
    f.bytes = std::move(value);
    return f;
}

Field number(std::uint16_t tag, ValueKind kind, std::uint32_t value) {
    Field f;
    f.tag = tag;
    f.kind = kind;
    f.numbers = {value};
    return f;
}

TEST(ImageMetaExif, TextTagsComeFromThePrimaryImageOnly) {
    // 271 sits in ifd 1, so the make is absent; the empty model is present; the description's
    // bytes are not UTF-8 and are dropped.
    const ExifReader reader({ascii(Context::Tiff, 271, {"Canon"}, 1), ascii(Context::Tiff, 272, {""}),
                             ascii(Context::Tiff, 270, {"\xff\xfe"})});
    EXPECT_EQ(reader.make(), std::nullopt);
    EXPECT_EQ(reader.model(), std::optional<std::string>(""));
    EXPECT_EQ(reader.description(), std::nullopt);
    // Cameras pad fixed-size texts with blanks; what is shown and searched is the text itself.
    const ExifReader padded({ascii(Context::Tiff, 271, {"RICOH       "}), ascii(Context::Tiff, 272, {"RDC-5300       "}),
                             ascii(Context::Tiff, 270, {std::string(31, ' ')})});
    EXPECT_EQ(padded.make(), std::optional<std::string>("RICOH"));
    EXPECT_EQ(padded.model(), std::optional<std::string>("RDC-5300"));
    EXPECT_EQ(padded.description(), std::optional<std::string>(""));
    // The closing NUL ends a text and does not begin an empty second one.
    EXPECT_EQ(split_ascii(std::vector<std::uint8_t>{'a', 'b', 'c', 0}), std::vector<std::string>{"abc"});
    EXPECT_TRUE(split_ascii(std::vector<std::uint8_t>{}).empty());
}

// The camera's clock is the photo's own time: its offset tag gives the instant, and without one
// the clock is read in the machine's zone on that date, so that the date shown stays the camera's.
TEST(ImageMetaExif, DateTakenIsTheFirstPresentTagAtItsOwnOffset) {
    namespace chr = std::chrono;
    // The clock time shared by the valid rows, with no zone attached; the rows choose the offset
    // that turns it into an instant.
    const auto wall = chr::sys_days(chr::year(2021) / 7 / 4) + chr::hours(18) + chr::minutes(30);
    constexpr std::int32_t ZONE = 1;  // marks "the machine zone's offset in July"
    struct Case {
        const char* name;
        std::vector<Field> fields;
        std::optional<std::int32_t> offset;  // absent: no date
        std::uint32_t nanoseconds = 0;
    };
    // The original's own offset tag 36881 beats the general 36880, which is a fallback. Zeros in
    // the original tag end the search without a date, although the digitized tag holds a valid
    // one. Sub-second text is read as decimals: 68 means 0.68 s, that is 680'000'000 ns.
    const Case cases[] = {
        {"original with blanks", {ascii(Context::Exif, 36867, {"  2021:07:04 18:30:00 "})}, ZONE},
        {"digitized", {ascii(Context::Exif, 36868, {"2021:07:04 18:30:00"})}, ZONE},
        {"plain date time", {ascii(Context::Tiff, 306, {"2021:07:04 18:30:00"})}, ZONE},
        {"original at its offset",
         {ascii(Context::Exif, 36867, {"2021:07:04 18:30:00"}), ascii(Context::Exif, 36881, {"+03:00"}),
          ascii(Context::Exif, 36880, {"-07:00"})},
         3 * 3600},
        {"original falls back to OffsetTime",
         {ascii(Context::Exif, 36867, {"2021:07:04 18:30:00"}), ascii(Context::Exif, 36880, {"-02:30"})},
         -(2 * 3600 + 1800)},
        {"digitized at its own offset",
         {ascii(Context::Exif, 36868, {"2021:07:04 18:30:00"}), ascii(Context::Exif, 36882, {"+05:45"})},
         5 * 3600 + 45 * 60},
        {"blank offset is no offset",
         {ascii(Context::Exif, 36867, {"2021:07:04 18:30:00"}), ascii(Context::Exif, 36881, {"   :  "})},
         ZONE},
        {"sub-seconds kept",
         {ascii(Context::Exif, 36867, {"2021:07:04 18:30:00"}), ascii(Context::Exif, 37521, {"68"}),
          ascii(Context::Exif, 36881, {"+00:00"})},
         0, 680'000'000},
        {"zeros do not fall through",
         {ascii(Context::Exif, 36867, {"0000:00:00 00:00:00"}), ascii(Context::Exif, 36868, {"2021:07:04 18:30:00"})},
         std::nullopt},
        {"no seconds", {ascii(Context::Exif, 36867, {"2021:07:04 18:30"})}, std::nullopt},
        {"hyphens", {ascii(Context::Exif, 36867, {"2021-07-04 18:30:00"})}, std::nullopt},
        {"hour 24", {ascii(Context::Exif, 36867, {"2021:07:04 24:00:00"})}, std::nullopt},
    };
    // Both zones run the whole table, so a result that merely matches the zone of the test machine
    // fails in one of them. New York is at -4 hours in July because of summer time.
    for (const auto& [zone, july_offset] : {std::pair{"Asia/Shanghai", 8 * 3600}, std::pair{"America/New_York", -4 * 3600}}) {
        test::ScopedZone in(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            const auto date = ExifReader(c.fields).date_time();
            ASSERT_EQ(date.has_value(), c.offset.has_value());
            if (!date) continue;
            EXPECT_EQ(date->offset_seconds, *c.offset == ZONE ? july_offset : *c.offset);
            // UTC plus offset must give the camera's clock again: 18:30 in Shanghai is 10:30 UTC
            // plus 8 hours.
            EXPECT_EQ(date->utc + chr::seconds(date->offset_seconds), wall);
            EXPECT_EQ(date->nanoseconds, c.nanoseconds);
        }
    }
}

TEST(ImageMetaExif, GpsPositionFollowsReferencesAndSkipsZeroDenominators) {
    // 39 + 54/60 + 27.17/3600 is 39.9075472..., and the expected 39.907547 shows that the reader
    // rounds to six decimals.
    const auto lat = rational(2, {{39, 1}, {54, 1}, {2717, 100}});
    const auto lon = rational(4, {{116, 1}, {23, 1}, {2911, 100}});
    struct Case {
        const char* name;
        std::vector<Field> fields;
        std::optional<std::pair<double, double>> expected;
    };
    // A value with a zero denominator is left out and the next one moves up: 10, 5/0, 30 gives 10
    // + 30/60 = 10.5. The sign covers the whole angle, so -33 degrees and 30 minutes make -33.5,
    // not -32.5. A south reference makes the result negative and does not flip it, so S with -33
    // stays south.
    const Case cases[] = {
        {"north east", {ascii(Context::Gps, 1, {"N"}), lat, ascii(Context::Gps, 3, {"E"}), lon},
         std::pair{39.907547, 116.391419}},
        {"south west", {ascii(Context::Gps, 1, {"S"}), lat, ascii(Context::Gps, 3, {"W"}), lon},
         std::pair{-39.907547, -116.391419}},
        {"no references", {lat, lon}, std::pair{39.907547, 116.391419}},
        {"empty references", {ascii(Context::Gps, 1, {""}), lat, ascii(Context::Gps, 3, {""}), lon},
         std::pair{-39.907547, 116.391419}},
        {"zero denominator", {rational(2, {{10, 1}, {5, 0}, {30, 1}}), rational(4, {{1, 1}})}, std::pair{10.5, 1.0}},
        {"signed rationals", {ascii(Context::Gps, 1, {"N"}), signed_rational(2, {{60, 1}, {8, 1}, {4814, 100}}),
                              ascii(Context::Gps, 3, {"E"}), signed_rational(4, {{24, 1}, {54, 1}, {2438, 100}})},
         std::pair{60.146706, 24.906772}},
        {"signed degrees without references", {signed_rational(2, {{-33, 1}, {30, 1}}), signed_rational(4, {{-70, 1}})},
         std::pair{-33.5, -70.0}},
        {"a south reference does not undo a negative value",
         {ascii(Context::Gps, 1, {"S"}), signed_rational(2, {{-33, 1}, {30, 1}}), ascii(Context::Gps, 3, {"W"}),
          signed_rational(4, {{70, 1}})},
         std::pair{-33.5, -70.0}},
        {"no longitude", {lat}, std::nullopt},
        {"all zero denominators", {rational(2, {{1, 0}}), lon}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto position = ExifReader(c.fields).gps_lat_lon();
        ASSERT_EQ(position.has_value(), c.expected.has_value());
        if (position) {
            EXPECT_DOUBLE_EQ(position->first, c.expected->first);
            EXPECT_DOUBLE_EQ(position->second, c.expected->second);
        }
    }
}

TEST(ImageMetaExif, XpTextsDecodeByByteOrderMark) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;
        std::optional<std::string> text;
    };
    // Without a mark, an even length is read as little-endian UTF-16, so 0x61 0x62 is the single
    // unit 0x6261; an odd length cannot be UTF-16 and is tried as UTF-8. Closing NULs are cut off.
    const Case cases[] = {
        {"utf-16 with terminator", {0x54, 0, 0x65, 0, 0x73, 0, 0x74, 0, 0, 0}, "Test"},
        {"utf-16 le mark", {0xff, 0xfe, 0x54, 0, 0x65, 0, 0x73, 0, 0x74, 0, 0, 0}, "Test"},
        {"utf-16 be mark", {0xfe, 0xff, 0, 0x54, 0, 0x65}, "Te"},
        {"utf-8 mark", {0xef, 0xbb, 0xbf, 'h', 'i'}, "hi"},
        {"odd length falls back to utf-8", {0x61, 0x62, 0x63}, "abc"},
        {"two bytes are one utf-16 unit", {0x61, 0x62}, "\xe6\x89\xa1"},
        {"all nul", {0, 0, 0, 0}, ""},
        {"empty", {}, ""},
        {"malformed and not utf-8", {0xff, 0xff, 0xff}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(value_to_string(bytes(40091, c.value)), c.text);
    }
    // The character beyond 16 bits becomes the surrogate pair D83D DE00, low byte first; neither a
    // mark nor a terminator is written.
    EXPECT_EQ(write::string_to_utf16("A\xf0\x9f\x98\x80"), (std::vector<std::uint8_t>{0x41, 0, 0x3d, 0xd8, 0x00, 0xde}));
    EXPECT_EQ(value_to_string(bytes(40091, write::string_to_utf16("标题 ok"))), std::optional<std::string>("标题 ok"));
}

TEST(ImageMetaExif, WindowsTagsAreReadFromAnyIfdLastOneWinning) {
    // Zero is a stored rating, not a missing one, so it is enough to make a Windows part.
    const ExifReader only_rating({number(18246, ValueKind::Short, 0)});
    const auto meta = only_rating.windows_meta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->rating, 0u);
    EXPECT_FALSE(meta->title);

    const ExifReader ascii_rating({ascii(Context::Tiff, 18246, {"5"})});
    EXPECT_FALSE(ascii_rating.windows_meta());

    // Unlike the make, these tags are accepted from ifd 1 as well, and the later field replaces
    // the earlier one.
    const ExifReader titles({bytes(40091, write::string_to_utf16("primary")),
                             bytes(40091, write::string_to_utf16("thumbnail"), 1),
                             number(18249, ValueKind::Long, 99)});
    const auto both = titles.windows_meta();
    ASSERT_TRUE(both);
    EXPECT_EQ(both->title, std::optional<std::string>("thumbnail"));
    EXPECT_EQ(both->rating_percent, 99u);
    EXPECT_FALSE(both->application_notes);
    EXPECT_FALSE(ExifReader({}).windows_meta());
}

}  // namespace
}  // namespace tesvani::image_meta::exif
