#include "database/items/faces.h"

#include "database/items/library_fixture.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tesvani::database::items::faces {
namespace {

using ItemsFaces = test::LibraryFixture;

Face face(std::string face_hash, std::optional<std::int32_t> person = std::nullopt,
          std::optional<std::int32_t> emotion = std::nullopt) {
    return Face{"/c/" + face_hash + ".webp", person, nlohmann::json::array({0.5, 1}),
                nlohmann::json{{"x1", 1}}, "PHOTO", std::move(face_hash), "RGBA", emotion};
}

TEST_F(ItemsFaces, CreateManySkipsKnownFaceHashesAndFillsColumnsByTheRules) {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(Face::create_many({}, *tx).has_value());
    ASSERT_TRUE(Face::create_many({face("a", 7), face("b"), face("a", 9)}, *tx).has_value());
    // A second store of the same faces changes nothing.
    ASSERT_TRUE(Face::create_many({face("a", 7), face("b")}, *tx).has_value());
    ASSERT_TRUE(Face::create_many({face("c", std::nullopt, 3), face("d")}, *tx).has_value());
    ASSERT_TRUE(tx->commit().has_value());

    EXPECT_EQ(count("faces"), 4);
    EXPECT_EQ(integer("SELECT person_id FROM faces WHERE face_hash = 'a'"), 7);
    EXPECT_EQ(integer("SELECT person_id FROM faces WHERE face_hash = 'b'"), std::nullopt);
    // No face of the first list has an emotion: the column default applies.
    EXPECT_EQ(integer("SELECT emotion FROM faces WHERE face_hash = 'a'"), 0);
    // Once one face of a list has an emotion, the others write NULL.
    EXPECT_EQ(integer("SELECT emotion FROM faces WHERE face_hash = 'c'"), 3);
    EXPECT_EQ(integer("SELECT emotion IS NULL FROM faces WHERE face_hash = 'd'"), 1);
    EXPECT_EQ(text("SELECT features FROM faces WHERE face_hash = 'a'"), "[0.5,1]");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE created_at LIKE '%Z' AND "
                      "updated_at IS NULL AND deleted_at IS NULL"),
              4);
}

TEST_F(ItemsFaces, DeleteMissingRemovesFacesOfGoneContentAndRecountsTheirPersons) {
    add_image("/p/live.jpg", "LIVE");
    add_image("/p/soft.jpg", "SOFT", true);
    const auto lost_three = add_person("lost three", std::nullopt, 4);
    const auto lost_all = add_person("lost all", std::nullopt, 0);  // a stale count of 0
    const auto untouched = add_person("untouched", std::nullopt, 5);
    add_face("LIVE", lost_three);
    for (int i = 0; i < 3; ++i) add_face("GONE", lost_three);
    add_face("GONE", lost_all);
    add_face("SOFT", untouched);
    add_face("GONE", std::nullopt);
    add_face("GONE", 0);
    add_face("GONE", 999);  // a person that no longer exists

    auto done = Face::delete_missing(conn());
    ASSERT_TRUE(done.has_value()) << done.error().describe();

    EXPECT_EQ(count("faces"), 2);  // LIVE and the face of the soft-deleted image
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {lost_three}), 1);
    EXPECT_EQ(integer("SELECT images FROM persons WHERE id = ?", {lost_three}), 1);
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {lost_all}), 0);
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {untouched}), 5);
}

TEST_F(ItemsFaces, DeleteMissingRollsBackWhenTheRecountFails) {
    const auto person = add_person("p", std::nullopt, 2);
    add_face("GONE", person);
    run("CREATE TRIGGER refuse BEFORE UPDATE ON persons BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto done = Face::delete_missing(conn());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().describe().find("refused"), std::string::npos);
    EXPECT_EQ(count("faces"), 1);
}

}  // namespace
}  // namespace tesvani::database::items::faces
