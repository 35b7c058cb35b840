/*
 * Checks how an EXIF record turns into a flat JSON object and back. The GPS and Windows parts are
 * not nested: their keys appear beside the others when the part is present and are left out when
 * it is not. Reading is strict about the record's own keys, while a part that cannot be read is
 * dropped and the rest kept.
 */
#include "image_meta/exif_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace tesvani::image_meta {
namespace {

namespace chr = std::chrono;

TEST(ImageMetaExifData, WritesTheFlatObjectInItsKeyOrder) {
    const auto empty = to_json(ExifData{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(),
              R"({"make":null,"model":null,"datetime_original":null,"camera":null,"focal_length":null,)"
              R"("f_number":null,"iso":null,"description":null,"exposure_time":null})");

    ExifData data;
    data.make = "Canon";
    data.datetime_original = DateTime{chr::sys_days(chr::year(2021) / 7 / 4) + chr::hours(18) + chr::minutes(30), 0, 0};
    data.gps = GPS{std::nullopt, 39.907547, 116.391419};
    // JSON has no infinity, so this has to come out as null, as an unset value does.
    data.focal_length = 5.0 / 0.0;
    data.iso = 100;
    data.exposure_time = "1/200";
    data.windows = exif::WindowsMetadata{};
    data.windows->rating = 5;
    const auto full = to_json(data);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->dump(),
              R"({"make":"Canon","model":null,"datetime_original":"2021-07-04T18:30:00Z",)"
              R"("location":null,"latitude":39.907547,"longitude":116.391419,"camera":null,)"
              R"("focal_length":null,"f_number":null,"iso":100,"description":null,"exposure_time":"1/200",)"
              R"("rating":5,"rating_percent":null,"title":null,"comment":null,"author":null,"keywords":null,)"
              R"("subject":null,"application_notes":null})");
    // Nine own keys, three of the GPS part and eight of the Windows part.
    EXPECT_EQ(full->size(), 20u);

    ExifData far;
    // RFC 3339 has room for four year digits, so the year 10000 makes the whole conversion fail.
    far.datetime_original = DateTime{chr::sys_days(chr::year(10000) / 1 / 1), 0, 0};
    EXPECT_FALSE(to_json(far));
}

TEST(ImageMetaExifData, ReadingChecksOwnKeysAndForgivesSubRecords) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. Repeated keys show up in the text
    // alone: a parsed nlohmann object keeps one value per key.
    const Case cases[] = {
        {"empty object", "{}", true},
        {"not an object", "[1]", false},
        {"make as number", R"({"make":5})", false},
        {"fractional iso", R"({"iso":100.5})", false},
        {"negative iso", R"({"iso":-1})", false},
        {"iso too large", R"({"iso":4294967296})", false},
        {"bad date", R"({"datetime_original":"yesterday"})", false},
        {"duplicate own key", R"({"make":"a","make":"b"})", false},
        {"duplicate other key", R"({"x":1,"x":2})", true},
        {"rating as text", R"({"rating":"5"})", true},
        {"latitude only", R"({"latitude":1.5})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_json_text(c.text).has_value(), c.ok);
    }

    auto empty = from_json_text("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->gps);
    // The Windows keys are optional, so an object with none of them still yields an empty part;
    // the 17 keys below are 9 + 8.
    ASSERT_TRUE(empty->windows);
    EXPECT_EQ(*empty->windows, exif::WindowsMetadata{});
    EXPECT_EQ(to_json(*empty)->size(), 17u);

    auto read = from_json_text(
        R"({"focal_length":50,"latitude":1,"longitude":2,"rating":"5","datetime_original":"2021-07-04T18:30:00+08:00","unknown":true})");
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(read->focal_length, 50.0);
    ASSERT_TRUE(read->gps);
    EXPECT_FALSE(read->gps->location);
    // The rating given as text costs the whole Windows part, but not the record.
    EXPECT_FALSE(read->windows);
    EXPECT_EQ((*to_json(*read))["datetime_original"], "2021-07-04T18:30:00+08:00");

    auto bad_location = from_json(nlohmann::json::parse(R"({"latitude":1,"longitude":2,"location":3})"));
    ASSERT_TRUE(bad_location);
    EXPECT_FALSE(bad_location->gps);
    EXPECT_NE(from_json(nlohmann::json(5)).error().message().find("expected struct ExifData"), std::string::npos);
}

TEST(ImageMetaExifData, RoundTripsThroughJson) {
    ExifData data;
    data.model = "X100";
    data.camera = "X100";
    data.f_number = 2.8;
    data.gps = GPS{std::string("中国,北京"), -1.5, 2.25};
    data.description = "at sea";
    auto json = to_json(data);
    ASSERT_TRUE(json);
    auto back = from_json_text(json->dump());
    ASSERT_TRUE(back);
    data.windows = exif::WindowsMetadata{};  // a record read back always has a Windows part
    // 2.8 has no exact binary form, yet exact comparison works: nlohmann writes enough digits to
    // restore the same double.
    EXPECT_EQ(*back, data);
}

}  // namespace
}  // namespace tesvani::image_meta
