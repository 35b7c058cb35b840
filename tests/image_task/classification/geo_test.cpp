/*
 * Checks how photos with coordinates are filed into automatic place albums. Tests insert image,
 * album and membership rows, run classification_geo and read the album tables back. A photo joins
 * the nearest album close enough to it, or else starts one named from its place text or from
 * reverse geocoding. Runs must also be repeatable, and a failing one must leave nothing behind.
 */
#include "image_task/classification/classification.h"

#include "support/library_rows.h"

#include <fmt/core.h>
#include <rgeo/rgeo.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace tesvani::image_task::classification {
namespace {

class ClassificationGeo : public test::Library {};

// A place takes new photos taken near its own, and only those: a map tile reaches thousands of
// kilometres.
TEST_F(ClassificationGeo, APlaceTakesOnlyThePhotosTakenNearIt) {
    struct Place {
        const char* name;
        double latitude, longitude;
    };
    struct Case {
        const char* name;
        std::vector<Place> places;  // each an automatic place album of one photo, in this order
        double latitude, longitude;
        const char* joins;  // the place the new photo joins; none: it makes a place of its own
    };
    // A difference of 0.0027 degrees of latitude is about 300 m, both in Milan and across the
    // equator. In the row with two places, the photo is about 1.4 km from the second and 5.5 km
    // from the first, so taking the first match in order would fail.
    const Case cases[] = {
        {"Arezzo, 181 km from Rome", {{"Rome", 41.9028, 12.4964}}, 43.4633, 11.8797, nullptr},
        {"Nairobi, far from Cape Town",
         {{"Cape Town", -33.9249, 18.4241}},
         -1.2921,
         36.8219,
         nullptr},
        {"300 m from the place's photo", {{"Milan", 45.4642, 9.1900}}, 45.4669, 9.1900, "Milan"},
        {"across a tile's edge, 300 m away", {{"Edge", 0.0010, 0.0000}}, -0.0017, 0.0000, "Edge"},
        {"the nearer of two places near it",
         {{"First", 43.80, 11.20}, {"Nearer", 43.85, 11.15}},
         43.84,
         11.16,
         "Nearer"},
        {"none placed yet: a place of its own", {}, 43.4633, 11.8797, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are cleared between cases, because an album left over from an earlier one could
        // attract the new photo.
        run("DELETE FROM virtual_files");
        run("DELETE FROM virtual_directories");
        run("DELETE FROM images");
        std::map<std::string, std::int64_t> ids;
        for (const auto& place : c.places) {
            // The place's name serves as file hash, place text and album name alike, so the checks
            // can find its rows by that one word.
            image(place.name, std::nullopt, std::nullopt, place.latitude, place.longitude,
                  place.name);
            ids[place.name] = album(place.name, 0, "geo", true);
            member(ids[place.name], place.name, "geo");
        }
        image("new", std::nullopt, std::nullopt, c.latitude, c.longitude, "New");
        ASSERT_TRUE(classification_geo(conn()));

        EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE file_hash = 'new'"), 1);
        if (c.joins) {
            EXPECT_EQ(count("SELECT parent_id FROM virtual_files WHERE file_hash = 'new'"),
                      ids[c.joins]);
            // The stored count must cover the place's own photo and the new one, while the number
            // of albums stays the same.
            EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {ids[c.joins]}),
                      2);
            EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"),
                      static_cast<std::int64_t>(c.places.size()));
        } else {
            EXPECT_EQ(text("SELECT d.name FROM virtual_directories d JOIN virtual_files v ON "
                           "v.parent_id = d.id "
                           "WHERE v.file_hash = 'new'"),
                      "New");
            EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"),
                      static_cast<std::int64_t>(c.places.size()) + 1);
        }
        for (const auto& place : c.places) {
            // The null test comes first because building a std::string from a null pointer is
            // undefined. Places that were not joined must still hold their single photo.
            EXPECT_EQ(
                count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {ids[place.name]}),
                c.joins && std::string(c.joins) == place.name ? 2 : 1)
                << place.name;
        }
    }
    // Already filed: a second run adds nothing.
    const auto before = count("SELECT COUNT(*) FROM virtual_files");
    // This runs on the rows left by the last case.
    ASSERT_TRUE(classification_geo(conn()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), before);
}

// Five photos taken in Arezzo after a Rome place exists make one place of their own.
TEST_F(ClassificationGeo, PhotosOfANewTownMakeOnePlaceBesideTheNearOne) {
    image("rome", std::nullopt, std::nullopt, 41.9028, 12.4964, "Rome");
    const auto rome = album("Rome", 0, "geo", true);
    member(rome, "rome", "geo");
    for (int i = 0; i < 5; ++i) {
        // Steps of 0.001 degrees are about 111 m, so the five photos span under half a kilometre.
        // They must share one new album even though none existed near them when the run began.
        image(fmt::format("arezzo{}", i), std::nullopt, std::nullopt, 43.4633 + 0.001 * i, 11.8797,
              "Arezzo");
    }
    ASSERT_TRUE(classification_geo(conn()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {rome}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 2);
    EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE name = 'Arezzo'"), 5);
}

TEST_F(ClassificationGeo, NewAlbumsAreNamedFromThePlaceTextOrReverseGeocoding) {
    rgeo::prepare();
    // Expected names are taken from the geocoder itself, so a change in its data does not break
    // the test.
    const auto paris = rgeo::search(48.8566F, 2.3522F);
    const auto beijing = rgeo::search(39.9042F, 116.4074F);
    ASSERT_TRUE(paris && beijing);
    // 156 is the ISO numeric code of China, for which the album name leaves out the country.
    ASSERT_EQ(beijing->second.country_id, 156);
    struct Case {
        const char* name;
        double latitude, longitude;
        std::optional<std::string> location;
        std::string expected;
    };
    // Place text wins over the coordinates: the first row lies in Paris but is named Home. Without
    // it, a place outside China gets country, comma and full name.
    const Case cases[] = {
        {"place text", 48.8566, 2.3522, "Home", "Home"},
        {"outside China", 48.8566, 2.3522, std::nullopt, paris->second.country + "," + paris->second.full_name()},
        {"China", 39.9042, 116.4074, "", beijing->second.full_name()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run("DELETE FROM virtual_files");
        run("DELETE FROM virtual_directories");
        run("DELETE FROM images");
        image("p", std::nullopt, std::nullopt, c.latitude, c.longitude, c.location);
        ASSERT_TRUE(classification_geo(conn()));
        EXPECT_EQ(text("SELECT name FROM virtual_directories WHERE type = 'geo' AND auto = 1"), c.expected);
        const auto extra = nlohmann::json::parse(text("SELECT extra FROM virtual_directories"));
        EXPECT_TRUE(extra["geo"]["latitude"].is_string());
        // Coordinates are stored as text and must read back as the same double, so shortening the
        // digits on writing would fail here.
        EXPECT_DOUBLE_EQ(std::stod(extra["geo"]["latitude"].get<std::string>()), c.latitude);
        EXPECT_EQ(extra["geo"]["location"], c.expected);
        EXPECT_EQ(text("SELECT cover FROM virtual_directories"), "/lib/p.jpg");
        EXPECT_EQ(count("SELECT files FROM virtual_directories"), 1);
    }
}

TEST_F(ClassificationGeo, AFailedRecountRollsTheRunBack) {
    image("a", std::nullopt, std::nullopt, 48.0, 2.0, "A");
    image("b", std::nullopt, std::nullopt, -33.0, 151.0, "B");
    // The trigger lets new albums be inserted and refuses their later update, so the run fails
    // partway. Empty tables afterwards show that albums and memberships belong to one transaction.
    run("CREATE TRIGGER no_recount BEFORE UPDATE ON virtual_directories BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(classification_geo(conn()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 0);
}

}  // namespace
}  // namespace tesvani::image_task::classification
