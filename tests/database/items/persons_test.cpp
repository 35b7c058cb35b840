/*
 * Checks person records against real rows: their stored counts, the clean-up of automatic persons,
 * the album made from a person, inserts in a transaction, the list filter and the lookup by
 * feature vector. A face names its person through person_id and its picture through file_hash,
 * which several image rows may share. The fixture's helpers put the rows in place and plain SQL
 * reads the outcome, so a mistake in an operation is not masked by its own reader. A lookup
 * without a matching person is not an error: it answers with an unsaved Person.
 */
#include "database/items/persons.h"

#include "database/database.h"
#include "database/entity/datetime.h"
#include "database/items/library_fixture.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::database::items::persons {
namespace {

using ItemsPersons = test::LibraryFixture;

TEST_F(ItemsPersons, UpdateStatsCountsFacesAndTheImageRowsOfTheirContent) {
    // Starts with stored counts of 7 but owns no face, so the refresh must write 0 over both.
    const auto none = add_person("none", std::nullopt, 7);
    const auto three_in_one = add_person("three");
    const auto copies = add_person("copies");
    add_image("/p/one.jpg", "ONE");
    add_image("/p/two.jpg", "TWO", true);
    add_image("/q/two.jpg", "TWO");
    // Three faces in one picture must give 3 faces but 1 image, so the image count cannot simply
    // follow the faces.
    for (int i = 0; i < 3; ++i) add_face("ONE", three_in_one);
    // Two faces and two image rows share the hash TWO. A plain join of them would give 2 x 2 = 4
    // rows, while the expected counts are 2 and 2.
    add_face("TWO", copies);
    add_face("TWO", copies);
    add_face("ONE", std::nullopt);

    auto lease = conn().acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(Person::update_stats(*lease, none).has_value());
    // An id that belongs to no person is accepted and is not an error.
    ASSERT_TRUE(Person::update_stats(*lease, 12345).has_value());
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {none}), 0);
    EXPECT_EQ(integer("SELECT images FROM persons WHERE id = ?", {none}), 0);

    ASSERT_TRUE(Person::update_all_stats(conn()).has_value());
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {three_in_one}), 3);
    EXPECT_EQ(integer("SELECT images FROM persons WHERE id = ?", {three_in_one}), 1);
    // Two image rows carry the content (one soft-deleted): both count.
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {copies}), 2);
    EXPECT_EQ(integer("SELECT images FROM persons WHERE id = ?", {copies}), 2);
    // Refreshing the counts must leave updated_at unset, in contrast to an edit of the person.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE updated_at IS NOT NULL"), 0);
}

TEST_F(ItemsPersons, AutoCleanRemovesOnlyAutomaticPersonsWithoutFaces) {
    const auto gone = add_person("", true);
    const auto soft_face = add_person("", true);
    const auto manual = add_person("m", false);
    const auto unset = add_person("u");
    add_face("H", soft_face);
    // This runs before the next two faces are added, so it marks just the face of soft_face. A
    // soft-deleted face is still enough to keep its person.
    run("UPDATE faces SET deleted_at = '2024-02-01T00:00:00Z'");
    // In SQL, `x NOT IN (...)` is never true once the list holds a NULL. With a check written that
    // way, this one face would keep every person from being removed.
    add_face("H", std::nullopt);  // a face without person must not shield anyone
    add_face("H", 0);

    ASSERT_TRUE(Person::auto_clean(conn()).has_value());
    EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {gone}), 0);
    // `manual` and `unset` have no faces either; they stay because their auto column holds 0 and
    // NULL, not 1.
    for (auto id : {soft_face, manual, unset}) {
        EXPECT_EQ(integer("SELECT COUNT(*) FROM persons WHERE id = ?", {id}), 1) << id;
    }
}

TEST_F(ItemsPersons, ToVirtualDirectoriesNamesTheAlbumAndAddsLiveImages) {
    // Inserted by hand because add_person() sets neither a face path nor a description.
    const auto anna = run(
        "INSERT INTO persons (name, face, images, description, created_at) "
        "VALUES ('Anna', '/c/anna.webp', 4, 'friend', '2024-01-01T00:00:00Z')");
    add_image("/p/1.jpg", "A1");
    add_image("/q/1.jpg", "A1");  // the same content at two paths: two members
    add_image("/p/2.jpg", "A2", true);
    add_image("/p/3.jpg", "OTHER");
    add_face("A1", anna);
    add_face("A2", anna);
    // A look-alike that must not be taken for an album named Anna: the first call below still gets
    // the plain name.
    add_album("Anna (2)");

    ASSERT_TRUE(Person::to_virtual_directories(conn(), anna).has_value());
    const auto first = integer("SELECT id FROM virtual_directories WHERE name = 'Anna'");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ?", {*first}), 2);
    // `files` holds 4, the images value stored on the person, although just two members were
    // added.
    EXPECT_EQ(text("SELECT cover || '|' || files || '|' || description || '|' || parent_id "
                   "FROM virtual_directories WHERE id = ?",
                   {*first}),
              "/c/anna.webp|4|friend|0");

    // One album named exactly Anna: the next is "Anna (2)"; with two, "Anna (3)".
    ASSERT_TRUE(Person::to_virtual_directories(conn(), anna).has_value());
    add_album("Anna");
    ASSERT_TRUE(Person::to_virtual_directories(conn(), anna).has_value());
    // One of the two was put in place by the test and the other came from the second call. The
    // number follows from how many albums are named exactly Anna, so a numbered name that is
    // already taken is used again.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_directories WHERE name = 'Anna (2)'"), 2);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_directories WHERE name = 'Anna (3)'"), 1);

    // An empty name gives an album named after the current UTC day, the first ten characters of an
    // RFC 3339 time, in the form 2024-01-01.
    const auto nameless = add_person("");
    ASSERT_TRUE(Person::to_virtual_directories(conn(), nameless).has_value());
    EXPECT_EQ(integer("SELECT COUNT(*) FROM virtual_directories WHERE name = ?",
                      {entity::DateTime::now_utc().to_rfc3339().substr(0, 10)}),
              1);

    // The count is taken first to show that the failed call leaves no album behind.
    const auto before = count("virtual_directories");
    auto unknown = Person::to_virtual_directories(conn(), 4242);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "not found");
    EXPECT_EQ(count("virtual_directories"), before);
}

TEST_F(ItemsPersons, InsertWritesOnlyTheRecordsColumnsAndRollsBackWithItsTransaction) {
    // This face belongs to nobody and must still belong to nobody at the end: inserting a person
    // does not claim faces.
    add_face("H", std::nullopt);
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        auto id = Person::insert(Person(), *tx);
        ASSERT_TRUE(id.has_value()) << id.error().describe();
        auto full = Person::insert(
            Person{"Bo", "/c/b.webp", 2, 1, entity::Json::of(nlohmann::json::array({0.5})), "d", true}, *tx);
        ASSERT_TRUE(full.has_value());
        ASSERT_TRUE(tx->commit().has_value());
        // In SQLite, || gives NULL as soon as one side is NULL, so the columns that a default
        // Person leaves unset are wrapped in coalesce. The name is stored as empty text, not as
        // NULL.
        EXPECT_EQ(text("SELECT name || '|' || coalesce(face, 'null') || '|' || "
                       "coalesce(features, 'null') || '|' || coalesce(auto, 'null') || '|' || "
                       "(created_at LIKE '%Z') FROM persons WHERE id = ?",
                       {*id}),
                  "|null|null|null|1");
        // The expected text reads as the face path, features [0.5], faces 2, images 1, description
        // d and auto 1.
        EXPECT_EQ(text("SELECT face || features || faces || images || description || auto "
                       "FROM persons WHERE id = ?",
                       {*full}),
                  "/c/b.webp[0.5]21d1");
    }
    {
        auto tx = conn().begin();
        ASSERT_TRUE(tx.has_value());
        // The transaction leaves its scope without a commit, so this person must be gone
        // afterwards and the count stays at the two committed above.
        Person rolled_back;
        rolled_back.name = "rolled back";
        ASSERT_TRUE(Person::insert(rolled_back, *tx).has_value());
    }
    EXPECT_EQ(count("persons"), 2);
    EXPECT_EQ(integer("SELECT person_id IS NULL FROM faces"), 1);
}

TEST_F(ItemsPersons, FilterTable) {
    run("INSERT INTO persons (name, description, created_at, deleted_at) VALUES "
        "('Anna', 'sister', '2024-01-01T00:00:00Z', NULL), "
        "('axxb', NULL, '2024-03-01T00:00:00Z', NULL), "
        "('Bob', 'anna''s friend', '2024-01-01T00:00:00Z', '2024-02-01T00:00:00Z')");
    struct Case {
        const char* query;
        const char* expected;
    };
    // `search` looks in the name and the description and sets `name` aside: with name=zzz beside
    // it, Anna matches by name and Bob by "anna's friend". `name` and `description` must both
    // match, so name=b&description=friend leaves out axxb, whose description is NULL. %25 decodes
    // to a percent sign, which acts as a wildcard: a%b finds axxb. Without `deleted`, the
    // soft-deleted Bob is listed too.
    const Case cases[] = {
        {"", "Anna,Bob,axxb"},
        {"search=", "Anna,Bob,axxb"},
        {"search=anna&name=zzz", "Anna,Bob"},
        {"description=s", "Anna,Bob"},
        {"name=a%25b", "axxb"},
        {"name=b&description=friend", "Bob"},
        {"deleted=true", "Bob"},
        {"deleted=false", "Anna,axxb"},
        {"range_at=created_at&begin=2024-02-01T00:00:00Z", "axxb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto query = Query::from_query(pairs(c.query));
        ASSERT_TRUE(query.has_value()) << query.error().describe();
        EXPECT_EQ(matching("persons", "name", query->to_condition()), c.expected);
    }
    // Neither 1 nor TRUE is taken for true, and a repeated key or an unreadable date fails as
    // well; none of them is skipped silently.
    for (const char* bad : {"deleted=1", "deleted=TRUE", "name=a&name=b", "begin=yesterday"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Query::from_query(pairs(bad)).has_value());
    }
}

TEST_F(ItemsPersons, FindFeaturesOnAReadOnlyConnectionFollowsEveryCommit) {
    // A read-only connection keeps the decoded vectors; each commit must show in the next
    // lookup all the same.
    const auto first = add_person("first", std::nullopt, 1, "[1, 0, 0]");
    add_person("second", std::nullopt, 1, "[0, 1, 0]");
    auto read_only = database::Connection::open(database::read_only_options(db_.url(false)));
    ASSERT_TRUE(read_only) << read_only.error().describe();
    // This one lease serves all the lookups below while the writes go through conn(). Vectors kept
    // from an earlier lookup would be stale unless the commit of the other connection is noticed.
    auto reader = read_only->acquire();
    ASSERT_TRUE(reader);
    // Returns "" when no person matched and "?" when the lookup failed, so the two cannot be
    // confused.
    const auto found = [&](std::vector<float> query) -> std::string {
        auto person = Person::find_features(query, *reader);
        EXPECT_TRUE(person) << (person ? "" : person.error().describe());
        return person ? person->name : "?";
    };
    EXPECT_EQ(found({1, 0.1f, 0}), "first");
    // The same lookup once more, with no commit in between, so kept vectors may answer it.
    EXPECT_EQ(found({1, 0.1f, 0}), "first");
    EXPECT_EQ(found({0.1f, 1, 0}), "second");
    ASSERT_TRUE(conn().execute("UPDATE persons SET features = '[0, 0, 1]' WHERE id = ?", {first}));
    // `first` has moved to the third axis, and second's [0, 1, 0] shares only the 0.1 with this
    // query, so no person is close enough.
    EXPECT_EQ(found({1, 0.1f, 0}), "");
    EXPECT_EQ(found({0, 0.1f, 1}), "first");
    add_person("third", std::nullopt, 1, "[1, 0.1, 0]");
    // The vector stays the same here; a change of the name alone must show in the next lookup too.
    ASSERT_TRUE(conn().execute("UPDATE persons SET name = 'renamed' WHERE id = ?", {first}));
    EXPECT_EQ(found({1, 0.1f, 0}), "third");
    EXPECT_EQ(found({0, 0.1f, 1}), "renamed");
    // A query of another length than the stored vectors is compared as before.
    EXPECT_EQ(found({0, 0.1f}), "second");
}

TEST_F(ItemsPersons, FindFeaturesMatchesWithoutChangingCounts) {
    add_person("far", std::nullopt, 1, "[0, 1]");
    const auto near = add_person("near", std::nullopt, 4, "[1, 0.1]");
    // Holds the same vector as `near` but was added later, and has NULL counts. It decides the tie
    // and shows that a lookup does not turn NULL into a number.
    const auto tie = add_person("tie", std::nullopt, std::nullopt, "[1, 0.1]");
    // Valid JSON that is no list of numbers must be passed over without failing the lookup.
    add_person("broken", std::nullopt, 1, "\"text\"");
    add_person("none");
    auto lease = conn().acquire();
    ASSERT_TRUE(lease.has_value());

    auto found = Person::find_features({1.0f, 0.1f}, *lease);
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    EXPECT_EQ(found->id, tie);  // the later of two equal scores
    auto again = Person::find_features({1.0f, 0.1f}, *lease);
    ASSERT_TRUE(again.has_value());
    // A lookup never counts as a new face.
    EXPECT_EQ(integer("SELECT faces FROM persons WHERE id = ?", {near}), 4);
    EXPECT_EQ(integer("SELECT faces IS NULL AND images IS NULL FROM persons WHERE id = ?", {tie}), 1);

    // No person close enough: the unassigned faces that match, in a new unsaved row.
    const auto unassigned = add_face("H", std::nullopt, "[-1, 0]");
    const auto zero_person = add_face("H", 0, "[-1, 0.05]");
    add_face("H", std::nullopt, "[0, -1]");
    add_face("H", near, "[-1, 0]");
    add_face("H", std::nullopt, "{}");
    const auto before = count("persons");
    auto faces = Person::find_features({-1.0f, 0.0f}, *lease);
    ASSERT_TRUE(faces.has_value());
    // An id of 0 marks the unsaved row. Its features then hold the ids of the matching faces, not
    // a vector, so a caller has to look at the id first.
    EXPECT_EQ(faces->id, 0);
    EXPECT_EQ(faces->name, "");
    ASSERT_TRUE(faces->features.has_value());
    EXPECT_EQ(faces->features->value(), nlohmann::json::array({unassigned, zero_person}));
    EXPECT_EQ(count("persons"), before);

    auto nothing = Person::find_features({0.0f, 0.0f, 1.0f}, *lease);
    ASSERT_TRUE(nothing.has_value());
    // With no matching face either, features is still set and holds an empty array.
    EXPECT_EQ(nothing->features->value(), nlohmann::json::array());
}

}  // namespace
}  // namespace tesvani::database::items::persons
