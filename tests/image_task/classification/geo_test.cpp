#include "image_task/classification/classification.h"

#include "support/library_rows.h"

#include <nlohmann/json.hpp>
#include <rgeo/rgeo.h>

namespace tesvani::image_task::classification {
namespace {

class ClassificationGeo : public test::Library {};

TEST(ClassificationTile, ZoomThreeTilesClampOutsideTheMatrix) {
    struct Case {
        const char* name;
        double latitude, longitude;
        Tile tile;
    };
    const Case cases[] = {
        {"origin", 0.0, 0.0, {4, 4}},
        {"north-west corner", 85.0, -180.0, {0, 0}},
        {"beyond the north pole and the date line", 89.9, 200.0, {7, 0}},
        {"beyond the south pole, far west", -89.9, -540.0, {0, 7}},
        {"Paris", 48.85, 2.35, {4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tile_of(c.latitude, c.longitude), c.tile);
    }
}

TEST_F(ClassificationGeo, ANewImageInAMembersTileJoinsThatAlbum) {
    image("old", std::nullopt, std::nullopt, 10.0, 10.0, "Somewhere");
    const auto place = album("Somewhere", 0, "geo", true);
    member(place, "old", "geo");
    image("new", std::nullopt, std::nullopt, 11.0, 12.0);
    ASSERT_TRUE(classification_geo(conn()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND file_hash = 'new' AND type = 'geo'",
                    {place}),
              1);
    EXPECT_EQ(count("SELECT files FROM virtual_directories WHERE id = ?", {place}), 2);
    // Already filed: a second run adds nothing.
    ASSERT_TRUE(classification_geo(conn()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 2);
}

TEST_F(ClassificationGeo, NewAlbumsAreNamedFromThePlaceTextOrReverseGeocoding) {
    rgeo::prepare();
    const auto paris = rgeo::search(48.8566F, 2.3522F);
    const auto beijing = rgeo::search(39.9042F, 116.4074F);
    ASSERT_TRUE(paris && beijing);
    ASSERT_EQ(beijing->second.country_id, 156);
    struct Case {
        const char* name;
        double latitude, longitude;
        std::optional<std::string> location;
        std::string expected;
    };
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
        EXPECT_DOUBLE_EQ(std::stod(extra["geo"]["latitude"].get<std::string>()), c.latitude);
        EXPECT_EQ(extra["geo"]["location"], c.expected);
        EXPECT_EQ(text("SELECT cover FROM virtual_directories"), "/lib/p.jpg");
        EXPECT_EQ(count("SELECT files FROM virtual_directories"), 1);
    }
}

TEST_F(ClassificationGeo, AFailedRecountRollsTheRunBack) {
    image("a", std::nullopt, std::nullopt, 48.0, 2.0, "A");
    image("b", std::nullopt, std::nullopt, -33.0, 151.0, "B");
    run("CREATE TRIGGER no_recount BEFORE UPDATE ON virtual_directories BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(classification_geo(conn()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 0);
}

}  // namespace
}  // namespace tesvani::image_task::classification
