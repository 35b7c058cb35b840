/*
 * Checks how unassigned faces are grouped into persons by comparing their feature vectors. Tests
 * write face and person rows through the library fixture, run classification_face on its
 * connection and read the outcome back with SQL. Besides the matching rule, they pin down that
 * repeated, simultaneous and failing runs leave the tables consistent.
 */
#include "image_task/classification/classification.h"

#include "config/config.h"
#include "support/library_rows.h"

#include <thread>

namespace tesvani::image_task::classification {
namespace {

using test::direction;

class ClassificationFace : public test::Library {
protected:
    utils::Result<void> classify() { return classification_face(conn(), config::ClusteringConfig{}); }
};

// The third argument of direction turns a vector away from the others. Nine matching faces of ten
// reach the share of 90 percent, eight do not, and the new face then stays alone without creating
// a second person.
TEST_F(ClassificationFace, AFaceJoinsAPersonWhenNinetyPercentOfItsFacesMatch) {
    struct Case {
        const char* name;
        int matching;  // of the person's 10 faces
        bool joins;
    };
    for (const Case c : {Case{"9 of 10", 9, true}, Case{"8 of 10", 8, false}}) {
        SCOPED_TRACE(c.name);
        // Faces go first, so that none is left pointing at a removed person.
        run("DELETE FROM faces");
        run("DELETE FROM persons");
        const auto ann = person("Ann", false);
        for (int i = 0; i < 10; ++i) face(i + 1, i < c.matching ? direction(8, 1.0) : direction(8, 1.0, 3), ann);
        face(100, direction(8, 0.99));
        ASSERT_TRUE(classify());
        EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE id = 100 AND person_id = ?", {ann}), c.joins ? 1 : 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
        EXPECT_EQ(count("SELECT faces FROM persons WHERE id = ?", {ann}), c.joins ? 11 : 10);
    }
}

TEST_F(ClassificationFace, TwoEqualFacesMakeOneAutomaticPersonAndALoneFaceStays) {
    image("A");
    image("B");
    face(1, direction(8, 1.0), std::nullopt, "A");
    face(2, direction(8, 1.0), std::nullopt, "B");
    face(3, direction(8, 1.0, 4), std::nullopt, "C");
    // These features are a JSON object instead of a list of numbers. Such a face must stay
    // unassigned without failing the run, so it and face 3 make the two expected below.
    run("INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, rgba_hash, created_at) "
        "VALUES (4, '/c/4', '{\"x\": 1}', '{}', 'D', 'face4', '', '2024-01-01T00:00:00+00:00')");
    ASSERT_TRUE(classify());
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE auto = 1 AND name = '' AND face = '/c/1'"), 1);
    EXPECT_EQ(count("SELECT faces FROM persons"), 2);
    EXPECT_EQ(count("SELECT images FROM persons"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 2);
    // A second run finds nothing new.
    ASSERT_TRUE(classify());
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
}

// Both calls share one connection and must succeed, whichever comes first. The later one has to
// see the person already made, or the six faces would yield two.
TEST_F(ClassificationFace, TwoRunsAtOnceMakeNoDuplicatePerson) {
    for (int i = 1; i <= 6; ++i) face(i, direction(8, 1.0), std::nullopt, "H" + std::to_string(i));
    utils::Result<void> first = utils::ok(), second = utils::ok();
    std::thread a([&] { first = classify(); });
    std::thread b([&] { second = classify(); });
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 1);
    EXPECT_EQ(count("SELECT faces FROM persons"), 6);
}

TEST_F(ClassificationFace, AFailedWriteKeepsEveryFaceUnassigned) {
    face(1, direction(8, 1.0));
    face(2, direction(8, 1.0));
    // The trigger refuses just the linking of a face, not the insertion of a person. Finding no
    // person afterwards shows that the run is undone as a whole.
    run("CREATE TRIGGER no_link BEFORE UPDATE OF person_id ON faces BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(classify());
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 2);
}

}  // namespace
}  // namespace tesvani::image_task::classification
