/*
 * Exercises the storing, cleaning up and filtering of face rows against a temporary library. Faces
 * go in through create_many inside a transaction, and plain SQL then reads back which rows were
 * added, skipped or refreshed. The clean-up tests set up images, persons and faces with the
 * fixture's helpers and check both the deleted faces and the recounted persons. The last tests
 * turn query strings into conditions and a face into a row, without storing through create_many.
 */
#include "database/items/faces.h"

#include "database/items/library_fixture.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tesvani::database::items::faces {
namespace {

using ItemsFaces = test::LibraryFixture;

// Builds a face whose columns are fixed apart from the three arguments. Moving face_hash late in
// the list is sound because braced initializers are evaluated left to right: the path has been
// built from it by then.
Face face(std::string face_hash, std::optional<std::int32_t> person = std::nullopt,
          std::optional<std::int32_t> emotion = std::nullopt) {
    return Face{"/c/" + face_hash + ".webp", person, entity::Json::of(nlohmann::json::array({0.5, 1})),
                entity::Json::of(nlohmann::json{{"x1", 1}}), "PHOTO", std::move(face_hash), "RGBA", emotion};
}

TEST_F(ItemsFaces, CreateManySkipsKnownFaceHashesAndFillsColumnsByTheRules) {
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(Face::create_many({}, *tx).has_value());
    // The list holds "a" twice, and the first one wins: person 7 is stored, not 9.
    ASSERT_TRUE(Face::create_many({face("a", 7), face("b"), face("a", 9)}, *tx).has_value());
    // A second store of the same faces changes nothing.
    ASSERT_TRUE(Face::create_many({face("a", 7), face("b")}, *tx).has_value());
    // "d" has no emotion but shares its list with "c", which has one. That decides whether its
    // column gets the default or NULL.
    ASSERT_TRUE(Face::create_many({face("c", std::nullopt, 3), face("d")}, *tx).has_value());
    ASSERT_TRUE(tx->commit().has_value());

    EXPECT_EQ(count("faces"), 4);
    EXPECT_EQ(integer("SELECT person_id FROM faces WHERE face_hash = 'a'"), 7);
    EXPECT_EQ(integer("SELECT person_id FROM faces WHERE face_hash = 'b'"), std::nullopt);
    // No face of the first list has an emotion: the column default applies.
    EXPECT_EQ(integer("SELECT emotion FROM faces WHERE face_hash = 'a'"), 0);
    // Once one face of a list has an emotion, the others write NULL.
    EXPECT_EQ(integer("SELECT emotion FROM faces WHERE face_hash = 'c'"), 3);
    // Asking for IS NULL needs the row to exist, so the 1 proves both that "d" was stored and that
    // its emotion is NULL.
    EXPECT_EQ(integer("SELECT emotion IS NULL FROM faces WHERE face_hash = 'd'"), 1);
    EXPECT_EQ(text("SELECT features FROM faces WHERE face_hash = 'a'"), "[0.5,1]");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE created_at LIKE '%Z' AND "
                      "updated_at IS NULL AND deleted_at IS NULL"),
              4);
}

// A face detected again where a person holds one of the same photo is that person's face: its
// row takes the new detection. Elsewhere in the photo, or in another photo, it is a new face.
TEST_F(ItemsFaces, CreateManyRefreshesTheFaceAPersonHoldsInThatPlace) {
    // Boxes are 40 by 40 with the same top and bottom, so x alone decides how far two faces of a
    // photo overlap.
    const auto at = [](std::string hash, std::string photo, int x, std::optional<std::int32_t> person,
                       double feature) {
        return Face{"/c/" + hash + ".webp", person, entity::Json::of(nlohmann::json::array({feature, 1})),
                    entity::Json::of(nlohmann::json{{"x1", x}, {"y1", 10}, {"x2", x + 40}, {"y2", 50}, {"confidence", 0.9}}),
                    std::move(photo), std::move(hash), "RGBA", std::nullopt};
    };
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        ASSERT_TRUE(Face::create_many({at("held", "P", 10, 7, 0.1), at("loose", "P", 200, std::nullopt, 0.2)}, *tx));
        ASSERT_TRUE(tx->commit().has_value());
    }
    // The held and loose faces are committed by now, so the second list meets them as stored rows.
    auto tx = conn().begin();
    ASSERT_TRUE(tx.has_value());
    // Moved a little, a new vector and hash; a face in the loose face's place; one far off; and
    // one in the held face's place of another photo.
    ASSERT_TRUE(Face::create_many({at("again", "P", 14, std::nullopt, 0.3), at("loose2", "P", 202, std::nullopt, 0.4),
                                   at("far", "P", 400, std::nullopt, 0.5), at("other", "Q", 10, std::nullopt, 0.6)},
                                  *tx));
    ASSERT_TRUE(tx->commit().has_value());

    // The five are again, loose, loose2, far and other. "held" at x 10 and "again" at x 14 share
    // 36 of their 40 columns, so the row of "held" became "again" and kept person 7.
    EXPECT_EQ(count("faces"), 5);
    EXPECT_EQ(integer("SELECT person_id FROM faces WHERE face_hash = 'again'"), 7);
    EXPECT_EQ(text("SELECT features FROM faces WHERE face_hash = 'again'"), "[0.3,1]");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE face_hash = 'held'"), 0);
    // "loose2" overlaps "loose" even more closely, yet both rows remain: without a person the old
    // face is not refreshed.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 4);
}

TEST_F(ItemsFaces, DeleteMissingRemovesFacesOfGoneContentAndRecountsTheirPersons) {
    add_image("/p/live.jpg", "LIVE");
    add_image("/p/soft.jpg", "SOFT", true);
    // The grouping's own persons: their faces of gone content go.
    const auto lost_three = add_person("", true, 4);
    // The wrong stored count must not keep this person's face from being deleted.
    const auto lost_all = add_person("", true, 0);  // a stale count of 0
    // The stored count of 5 does not match the single face added below. It must still be 5 at the
    // end, which shows that only persons who lost faces are recounted.
    const auto untouched = add_person("untouched", std::nullopt, 5);
    // The user's person keeps its face for the photo's return.
    const auto waiting = add_person("waiting", std::nullopt, 1);
    add_face("GONE", waiting);
    add_face("LIVE", lost_three);
    // With the LIVE face above, these three make the stored count of 4 true; after the clean-up
    // one is left.
    for (int i = 0; i < 3; ++i) add_face("GONE", lost_three);
    add_face("GONE", lost_all);
    add_face("SOFT", untouched);
    add_face("GONE", std::nullopt);
    // Person 0 and the unknown person below are no user's person, so their faces of gone content
    // go like those without a person.
    add_face("GONE", 0);
    add_face("GONE", 999);  // a person that no longer exists

    auto done = Face::delete_missing(conn());
    ASSERT_TRUE(done.has_value()) << done.error().describe();

    EXPECT_EQ(count("faces"), 3);  // LIVE, the face of the soft-deleted image, the waiting one
    EXPECT_EQ(integer("SELECT COUNT(*) FROM faces WHERE person_id = ?", {waiting}), 1);
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {lost_three}), 1);
    EXPECT_EQ(integer("SELECT images FROM persons WHERE id = ?", {lost_three}), 1);
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {lost_all}), 0);
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {untouched}), 5);
}

TEST_F(ItemsFaces, DeleteMissingRollsBackWhenTheRecountFails) {
    const auto person = add_person("p", std::nullopt, 2);
    add_face("GONE", person);
    // Any update of a person now aborts, so the recount fails and its message has to reach the
    // caller.
    run("CREATE TRIGGER refuse BEFORE UPDATE ON persons BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto done = Face::delete_missing(conn());
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().describe().find("refused"), std::string::npos);
    EXPECT_EQ(count("faces"), 1);
}

TEST_F(ItemsFaces, FilterTable) {
    // The key goes into face_hash, the column by which the table below names its matches.
    const auto add = [&](const char* key, const char* path, const char* hash, const char* rgba,
                         database::Value person, bool deleted) {
        run("INSERT INTO faces (path, person_id, features, b_box, file_hash, face_hash, rgba_hash, "
            "created_at, deleted_at) VALUES (?, ?, '[]', '{}', ?, ?, ?, '2024-01-01T00:00:00Z', ?)",
            {path, person, hash, key, rgba,
             deleted ? database::Value("2024-02-01T00:00:00Z") : database::Value()});
    };
    add("a", "/c/a.webp", "ABC1", "R1", 1, false);
    add("b", "/c/b50x.webp", "XYZ", "CD9", 0, false);
    add("c", "/c/c.webp", "ABC", "R3", nullptr, true);
    add("d", "/d/d.webp", "Q", "Q", 2, false);
    struct Case {
        const char* query;
        const char* expected;
    };
    // A search, even a blank one, makes the other text filters ignored: " ABC " is trimmed and
    // matches only the whole hash of c, not ABC1 of a. Without a search, file_hash and rgba_hash
    // widen each other (AB finds a and c, CD finds b), while path narrows the result. Person -1
    // stands for no person, and a decoded percent in a path acts as a wildcard, so "50%" finds
    // b50x.
    const Case cases[] = {
        {"", "a,b,c,d"},
        {"search=%20%20&path=a", "a,b,c,d"},
        {"search=%20ABC%20&file_hash=XYZ", "c"},
        {"file_hash=AB&rgba_hash=CD", "a,b,c"},
        {"path=%20%20", "a,b,c,d"},
        {"path=/c/&file_hash=Q", ""},
        {"person_id=-1", "c"},
        {"person_id=0", "b"},
        {"deleted=false", "a,b,d"},
        {"deleted=true", "c"},
        {"path=50%25", "b"},
        {"page=2&order_by=x", "a,b,c,d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value()) << query.error().describe();
        EXPECT_EQ(matching("faces", "face_hash", query->to_condition()), c.expected);
    }
    // 2147483648 is one above the largest 32-bit integer, and a key given twice is refused rather
    // than resolved.
    for (const char* bad : {"person_id=x", "deleted=yes", "path=a&path=b", "person_id=2147483648"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Query::from_query(pairs(bad)).has_value());
    }
}

// An unset column differs from one set to NULL: unset columns are left out of the insert, which
// lets a default apply.
TEST_F(ItemsFaces, ToModelSetsOptionalColumnsOnlyWhenPresent) {
    auto row = face("x").to_model();
    EXPECT_TRUE(row.path.is_set());
    EXPECT_TRUE(row.face_hash.is_set());
    EXPECT_FALSE(row.person_id.is_set());
    EXPECT_FALSE(row.emotion.is_set());
    EXPECT_FALSE(row.id.is_set());
    EXPECT_FALSE(row.created_at.is_set());
    // Emotion 0 is a value like any other and has to count as present.
    auto with = face("y", 3, 0).to_model();
    ASSERT_TRUE(with.person_id.is_set());
    EXPECT_EQ(*with.person_id.value(), 3);
    EXPECT_TRUE(with.emotion.is_set());
}

}  // namespace
}  // namespace tesvani::database::items::faces
