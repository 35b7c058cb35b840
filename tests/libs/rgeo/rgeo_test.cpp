/*
 * Checks the lookup from coordinates to a named place, both on the built-in world data and on a
 * small table whose answers can be worked out by hand. An `Index` is built from `Data`; its
 * `search` returns a distance in kilometres with finished texts, while `match` returns the chain
 * of places from which the same texts can be appended. The tests hold the two to the same answers.
 * The rest covers the stored byte form and the translation of place names between Chinese and
 * English.
 */
#include <rgeo/names.h>
#include <rgeo/rgeo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tesvani::rgeo {
namespace {

using record::Kind;
using record::Place;

TEST(Rgeo, CapitalsOnEveryContinentFindTheirCountry) {
    struct Case {
        const char* name;
        float latitude, longitude;
        std::uint16_t country_id;
        const char* country;
        const char* in_path;
    };
    const Case cases[] = {
        {"Beijing", 39.9042f, 116.4074f, 156, "中国", "北京"},
        {"Paris", 48.8566f, 2.3522f, 250, "法国", "Paris"},
        {"Nairobi", -1.2921f, 36.8219f, 404, "肯尼亚", "Nairobi"},
        {"Santiago", -33.4489f, -70.6693f, 152, "智利", "Santiago"},
        {"Washington", 38.8951f, -77.0364f, 840, "美国", "Washington"},
        {"Canberra", -35.2809f, 149.1300f, 36, "澳大利亚", "Australian Capital Territory"},
        {"McMurdo", -77.85f, 166.67f, 10, "南极洲", "McMurdo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = search(c.latitude, c.longitude);
        ASSERT_TRUE(found);
        // The nearest entry may be a district and not the city itself, so the distance has some
        // room and the expected name may appear anywhere in either path.
        EXPECT_LT(found->first, 15.0f);
        EXPECT_EQ(found->second.country_id, c.country_id);
        EXPECT_EQ(found->second.country, c.country);
        const bool named = found->second.path.find(c.in_path) != std::string::npos ||
                           found->second.path_zh.find(c.in_path) != std::string::npos;
        EXPECT_TRUE(named) << found->second.path << " / " << found->second.path_zh;
    }
}

TEST(Rgeo, PointAtSeaFindsTheNearestShoreFarAway) {
    const auto found = search(0.0f, -140.0f);
    ASSERT_TRUE(found);
    // The search has no greatest distance: a point in mid-ocean still gets an answer, and callers
    // must judge the distance themselves.
    EXPECT_GT(found->first, 500.0f);
    EXPECT_FALSE(found->second.name.empty());
}

TEST(Rgeo, PointExactlyAtAPlaceFindsItAtDistanceZero) {
    const Data& data = built_in();
    ASSERT_GT(data.places.size(), 150000u);
    ASSERT_GE(data.countries.size(), 249u);
    const Place* shanghai = nullptr;
    for (const auto& [id, place] : data.places) {
        // The country and kind are checked as well as the name, so an area or a namesake elsewhere
        // is not taken as the starting point.
        if (place.name == "Shanghai" && place.country_id == 156 && place.kind == Kind::Place) shanghai = &place;
    }
    ASSERT_NE(shanghai, nullptr);
    const auto found = search(shanghai->latitude, shanghai->longitude);
    ASSERT_TRUE(found);
    EXPECT_LT(found->first, 5.0f);
    EXPECT_EQ(found->second.country_id, 156);
    EXPECT_NE(found->second.full_name().find("上海"), std::string::npos);
}

// A small database: two areas of Italy and places under them, and one place without codes.
Data small_tables() {
    Data data;
    data.countries[380] = {"Italy", "IT", "意大利"};
    data.countries[250] = {"France", "FR", "法国"};
    // An area is found by joining the country's two letters to a place's codes: "16.MS" in Italy
    // leads to "IT.16" and then "IT.16.MS" in `codes`. Places 2 and 3 share those codes and differ
    // in kind.
    data.places[1] = {380, "Tuscany", std::string("托斯卡纳"), 43.0f, 11.0f, std::string("16"), Kind::Area};
    data.places[2] = {380, "Massa", std::nullopt, 44.0f, 10.0f, std::string("16.MS"), Kind::Area};
    data.places[3] = {380, "Massa", std::string("马萨"), 44.03f, 10.14f, std::string("16.MS"), Kind::Place};
    data.places[4] = {380, "Carrara", std::nullopt, 44.08f, 10.1f, std::string("16.XX"), Kind::Place};
    data.places[5] = {250, "Nowhere", std::nullopt, 10.0f, 10.0f, std::nullopt, Kind::Place};
    data.places[6] = {250, "Twin", std::nullopt, 10.0f, 10.0f, std::string("11"), Kind::Place};
    data.places[7] = {250, "Alone", std::nullopt, -20.0f, -20.0f, std::nullopt, Kind::Place};
    data.codes["IT.16"] = 1;
    data.codes["IT.16.MS"] = 2;
    data.codes["IT.16.XX"] = 99;  // an id missing from the places
    return data;
}

TEST(Rgeo, ChainsRunTopDownWithoutRepeats) {
    const Data data = small_tables();
    const Index index(data);
    struct Case {
        const char* name;
        float latitude, longitude;
        const char* path;
        const char* path_zh;
        const char* full_name;
    };
    // The chain for the first row is Tuscany, the area Massa, the place Massa. In the plain path
    // the second Massa is a repeat and is dropped; in the Chinese path the area falls back to
    // "Massa", which differs from 马萨, so both stay. The second row starts at Tuscany's own point,
    // yet the answer is a place, as areas are not search results.
    const Case cases[] = {
        {"place under two areas", 44.03f, 10.14f, "Tuscany, Massa", "托斯卡纳, Massa, 马萨", "托斯卡纳, Massa, 马萨"},
        {"area centre finds the nearest place", 43.0f, 11.0f, "Tuscany, Massa", "托斯卡纳, Massa, 马萨",
         "托斯卡纳, Massa, 马萨"},
        {"missing second-level id", 44.08f, 10.1f, "Tuscany, Carrara", "托斯卡纳, Carrara", "托斯卡纳, Carrara"},
        {"place without codes", -20.0f, -20.0f, "Alone", "Alone", "Alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = index.search(c.latitude, c.longitude);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->second.path, c.path);
        EXPECT_EQ(found->second.path_zh, c.path_zh);
        EXPECT_EQ(found->second.full_name(), c.full_name);
    }
    const auto alone = index.search(-20.0f, -20.0f);
    EXPECT_EQ(alone->second.country, "法国");
    EXPECT_EQ(alone->second.country_id, 250);
}

TEST(Rgeo, EqualDistancesPreferAPlaceWithCodes) {
    const Data data = small_tables();
    const Index index(data);
    const auto found = index.search(10.0f, 10.0f);
    ASSERT_TRUE(found);
    // Places 5 and 6 share one point and only 6 has codes. Having them is enough to win, even
    // though "FR.11" is not in the `codes` table.
    EXPECT_EQ(found->second.name, "Twin");
    // Single-precision arithmetic leaves a few kilometres of noise at zero distance.
    EXPECT_LT(found->first, 5.0f);
    // One degree of latitude is about 111.2 km.
    const auto near = index.search(-19.0f, -20.0f);
    ASSERT_TRUE(near);
    EXPECT_NEAR(near->first, 111.2f, 0.5f);
}

TEST(Rgeo, EmptyTablesFindNothing) {
    const Data empty;
    const Index index(empty);
    EXPECT_FALSE(index.search(1.0f, 2.0f));
    // An empty chain is valid input and gives a blank location of kind Unknown.
    const auto location = place_chain_location({}, empty);
    EXPECT_EQ(location.kind, Kind::Unknown);
    EXPECT_TRUE(location.path.empty());
}

// The allocation-free lookup must find what the search finds, with the same display name and
// country, wherever the point lies.
void expect_match_agrees(const Index& index, const Data& data, float latitude, float longitude) {
    SCOPED_TRACE(::testing::Message() << latitude << ", " << longitude);
    const auto searched = index.search(latitude, longitude);
    const auto matched = index.match(latitude, longitude);
    ASSERT_EQ(searched.has_value(), matched.has_value());
    // Both finding nothing counts as agreement; going on would read empty results.
    if (!searched) return;
    // Compared exactly, without tolerance, so both lookups must compute the distance in the same
    // way.
    EXPECT_EQ(matched->distance, searched->first);
    ASSERT_GE(matched->size, 1u);
    EXPECT_EQ(matched->chain[0]->name, searched->second.name);
    // The text already in the string shows that the name is appended and does not replace it.
    std::string full = "prefix:";
    append_full_name(*matched, full);
    EXPECT_EQ(full, "prefix:" + searched->second.full_name());
    // A country that is not in the table gives a null pointer here, while the search gives an
    // empty text; the next line treats them as equal.
    const std::string* country = country_name_zh(data, matched->chain[0]->country_id);
    EXPECT_EQ(country ? *country : std::string(), searched->second.country);
}

TEST(Rgeo, MatchAgreesWithSearch) {
    Data data = small_tables();
    // Without Chinese names anywhere in its chain, the display name is the plain path.
    data.places[8] = {250, "Blank", std::string(""), -60.0f, 100.0f, std::nullopt, Kind::Place};
    // Built only after place 8 has been added, so that the index covers it.
    const Index small(data);
    for (const auto& [latitude, longitude] : std::vector<std::pair<float, float>>{
             {44.03f, 10.14f}, {43.0f, 11.0f}, {44.08f, 10.1f}, {-20.0f, -20.0f}, {10.0f, 10.0f}, {-60.0f, 100.0f}}) {
        expect_match_agrees(small, data, latitude, longitude);
    }
    std::string blank;
    append_full_name(*small.match(-60.0f, 100.0f), blank);
    EXPECT_EQ(blank, "Blank");

    const Index& world = built_in_index();
    // Steps of 5.3 and 7.7 degrees give 33 rows of 47 points, 1551 in all, at changing fractions
    // of a degree, over both hemispheres and open sea.
    for (float latitude = -85.0f; latitude <= 85.0f; latitude += 5.3f) {
        for (float longitude = -180.0f; longitude <= 180.0f; longitude += 7.7f) {
            expect_match_agrees(world, built_in(), latitude, longitude);
        }
    }
    expect_match_agrees(world, built_in(), 39.907547f, 116.391419f);
    expect_match_agrees(world, built_in(), 48.856667f, 2.352222f);
    const Data nothing;
    const Index empty_index(nothing);
    EXPECT_FALSE(empty_index.match(1.0f, 2.0f));
}

TEST(Rgeo, StoredFormRoundTripsAndRejectsDamage) {
    const Data data = small_tables();
    const auto bytes = encode(data);
    const auto back = decode(bytes);
    ASSERT_TRUE(back);
    // Comparing the bytes again covers whatever is stored without comparing records field by
    // field; it requires that equal data is always written in the same order.
    EXPECT_EQ(encode(*back), bytes);
    EXPECT_EQ(back->places.at(3).name_zh, std::optional<std::string>("马萨"));
    auto longer = bytes;
    // The input must be used up exactly: one byte too many is refused just like one too few.
    longer.push_back(0);
    EXPECT_FALSE(decode(longer));
    EXPECT_FALSE(decode(std::span(bytes).first(bytes.size() - 1)));
    auto huge = bytes;
    huge[7] = 0x7f;  // a place count far beyond the bytes
    EXPECT_FALSE(decode(huge));
}

}  // namespace
}  // namespace tesvani::rgeo

namespace tesvani::rgeo {
namespace {

TEST(RgeoNames, PlaceTextsReadInEnglishAndEnglishNamesFindTheChineseOnes) {
    const Names& names = built_in_names();
    struct Case {
        const char* stored;
        const char* english;
    };
    // Each part between commas is translated by itself and the separators are kept as they were.
    // Repeats stay, so "Paris, 巴黎" becomes "Paris, Paris".
    const Case texts[] = {
        {"法国,Île-de-France, Paris, 巴黎", "France,Île-de-France, Paris, Paris"},
        {"日本,Tokyo, 东京", "Japan,Tokyo, Tokyo"},
        // What the data does not name stays as written, separators included.
        {"My garden,  后院", "My garden,  后院"},
        {"", ""},
    };
    for (const Case& c : texts) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(names.english(c.stored), c.english);
    }
    struct Lookup {
        const char* typed;
        const char* chinese;
    };
    const Lookup lookups[] = {{"Paris", "巴黎"}, {"paris", "巴黎"}, {"FRANCE", "法国"}, {"Italy", "意大利"}};
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.typed);
        const auto found = names.chinese_of(l.typed);
        // One English name can have several Chinese ones, so the test asks only that the expected
        // one is among them.
        EXPECT_NE(std::find(found.begin(), found.end(), std::string_view(l.chinese)), found.end());
    }
    EXPECT_TRUE(names.chinese_of("no such place anywhere").empty());
}

TEST(RgeoNames, FoldingIgnoresCaseAndLatinAccents) {
    EXPECT_EQ(fold_name("Reykjavík"), "reykjavik");
    EXPECT_EQ(fold_name("ÎLE-DE-FRANCE"), "ile-de-france");
    // Ł has no split into L plus an accent in Unicode, so stripping accents alone would not turn
    // it into l.
    EXPECT_EQ(fold_name("Łódź"), "lodz");
    EXPECT_EQ(fold_name("Zürich"), "zurich");
    // Other scripts pass unchanged.
    EXPECT_EQ(fold_name("東京"), "東京");
}

}  // namespace
}  // namespace tesvani::rgeo
