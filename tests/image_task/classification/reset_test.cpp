/*
 * Checks that resetting a classification removes automatic results and spares what the user made.
 * SetUp seeds an automatic and a user's version of albums and persons, and the tests run the geo,
 * face and image steps singly, then together through index(), then the reset of embeddings. The
 * single steps take a session from the caller, while index() and embbeding() take the connection.
 * The embedding reset also depends on the process-wide database and on the vector store, which its
 * test opens and closes itself.
 */
#include "image_task/classification/reset.h"

#include "database/database.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vector/image_embedding.h"

#include <functional>

namespace tesvani::image_task::classification::reset {
namespace {

class ClassificationReset : public test::Library {
protected:
    // The seed amounts to four albums, five memberships, two persons and two linked faces; the
    // expected numbers in the tests are counted from there. The user's album deliberately has type
    // 'geo' too, so a step that went by type alone would delete it.
    void SetUp() override {
        geo_ = album("Paris", 0, "geo", true);
        member(geo_, "g1", "geo");
        user_ = album("trip", 0, "geo", false);
        member(user_, "g2", "geo");
        // Added without the 'geo' type, so the user's album holds one member of each sort and both
        // must survive.
        member(user_, "u1");
        auto_person_ = person("", true);
        user_person_ = person("Ann", false);
        face(1, {1, 0}, auto_person_);
        face(2, {0, 1}, user_person_);
        group_ = album("", 0, "group", true);
        member(group_, "s1", "group");
        same_ = album("", group_, "same", true);
        member(same_, "s1", "same");
    }
    std::int64_t geo_ = 0, user_ = 0, auto_person_ = 0, user_person_ = 0, group_ = 0, same_ = 0;
};

TEST_F(ClassificationReset, EachStepRemovesOnlyItsAutomaticResults) {
    struct Case {
        const char* name;
        std::function<utils::Result<void>(database::Session&)> step;
        std::vector<std::pair<std::string, std::int64_t>> expected;
    };
    const std::vector<Case> cases = {
        {"geo", geo_index,
         {{"SELECT COUNT(*) FROM virtual_directories WHERE type = 'geo'", 1},
          {"SELECT COUNT(*) FROM virtual_files WHERE type = 'geo'", 1},
          {"SELECT COUNT(*) FROM virtual_files WHERE file_hash = 'g2'", 1},
          {"SELECT COUNT(*) FROM virtual_files WHERE file_hash = 'u1'", 1},
          {"SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL", 2},
          {"SELECT COUNT(*) FROM virtual_directories WHERE type IN ('group', 'same')", 2}}},
        // The user's person keeps its face; only the automatic one's is unlinked.
        {"face", face_index,
         {{"SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL", 1},
          {"SELECT COUNT(*) FROM faces WHERE person_id IN (SELECT id FROM persons WHERE name = 'Ann')", 1},
          {"SELECT COUNT(*) FROM persons", 1},
          {"SELECT COUNT(*) FROM persons WHERE name = 'Ann'", 1},
          {"SELECT COUNT(*) FROM virtual_directories", 4}}},
        {"image", image_index,
         {{"SELECT COUNT(*) FROM virtual_directories WHERE type IN ('group', 'same')", 0},
          {"SELECT COUNT(*) FROM virtual_files WHERE type IN ('group', 'same')", 0},
          {"SELECT COUNT(*) FROM virtual_directories WHERE type = 'geo'", 2},
          {"SELECT COUNT(*) FROM persons", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each step gets a fresh seed, since the previous one has deleted part of it. The tables
        // are emptied by hand because the faces are inserted with fixed ids 1 and 2, and SetUp
        // stores the new album and person ids.
        TearDown();
        run("DELETE FROM virtual_files");
        run("DELETE FROM virtual_directories");
        run("DELETE FROM faces");
        run("DELETE FROM persons");
        SetUp();
        // The step works on a leased session, so the lease has to outlive both calls of the step.
        auto lease = conn().acquire();
        ASSERT_TRUE(lease);
        auto done = c.step(*lease);
        ASSERT_TRUE(done) << done.error().describe();
        for (const auto& [sql, want] : c.expected) EXPECT_EQ(count(sql), want) << sql;
        // A second pass finds nothing more to remove.
        EXPECT_TRUE(c.step(*lease));
    }
}

TEST_F(ClassificationReset, IndexRemovesAllThreeKinds) {
    ASSERT_TRUE(index(conn()));
    // Covers the place, group and 'same' albums in one count, as each was seeded as automatic.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories WHERE auto = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 1) << "Ann's";
    // The user's album keeps every member, the place kind's too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 2);
}

TEST_F(ClassificationReset, IndexFailingInItsLastStepChangesNothing) {
    // Refuses the deletion of 'group' albums, which leaves the place and face steps free to do
    // their deletions first. The counts below equal the seed, so those deletions were rolled back
    // with the failed step.
    run("CREATE TRIGGER no_group_delete BEFORE DELETE ON virtual_directories WHEN OLD.type = 'group' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto done = index(conn());
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().describe().find("refused"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_directories"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_files"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);
}

// Every face but those of the user's persons goes, with the embeddings and features.
TEST_F(ClassificationReset, EmbeddingResetKeepsOnlyTheUsersFacesAndClearsVectorsAndFeatures) {
    // Without the open library nothing is touched.
    auto refused = embbeding(conn());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "数据库连接失败");
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 2);

    image("HA", std::vector<float>{1, 0});
    image("HB", std::vector<float>{0, 1});
    run("INSERT INTO embeddings (file_hash, vector) VALUES ('HA', '[1]'), ('HB', '[2]')");
    // The stored text for HC spells out the same vector as unit: a 1 followed by 767 zeros, 768
    // numbers in total.
    std::vector<float> unit(768, 0.0F);
    unit[0] = 1.0F;
    std::string text = "[1";
    for (std::size_t i = 1; i < unit.size(); ++i) text += ",0";
    run("INSERT INTO embeddings (file_hash, vector) VALUES ('HC', ?)", {text + "]"});
    test::TempDir work;
    // Set before the store is closed and rebuilt, so that the rebuilt one lies in this test's own
    // folder.
    test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    // The store is process-wide: an earlier case may hold one of its own work folder open.
    vector::image_embedding::close();
    ASSERT_TRUE(vector::image_embedding::rebuild(conn()));
    // HA and HB have embeddings of a single number and are not found, although the limit of 10
    // leaves room for them.
    ASSERT_EQ(vector::image_embedding::search(conn(), unit, 10, std::nullopt), std::vector<std::string>{"HC"});
    test::ScopedEnv url("TESVANI_DATABASE_URL", db_.url(true));
    ASSERT_TRUE(database::init());
    auto done = embbeding(conn());
    ASSERT_TRUE(done) << done.error().describe();
    // The vector store forgets them too.
    EXPECT_TRUE(vector::image_embedding::search(conn(), unit, 10, std::nullopt).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces"), 1);
    // The kept face must be the same row, with its id, features and person unchanged, not a new
    // copy.
    EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE id = 2 AND features = '[0,1]' AND person_id = ?", {user_person_}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);
    // Features are cleared in place: the two image rows themselves stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE features IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    // The embeddings' id counter starts again; the faces' goes on after the faces kept.
    EXPECT_EQ(count("SELECT COALESCE(SUM(seq), 0) FROM sqlite_sequence WHERE name = 'embeddings'"), 0);
    // The highest id given out is 2, so the next face gets 3.
    EXPECT_EQ(count("SELECT seq FROM sqlite_sequence WHERE name = 'faces'"), 2);
    // This fixture has no TearDown that closes the database, so the test does it. The store is
    // closed as well before the temporary folder it lives in is removed on return.
    ASSERT_TRUE(database::database_close());
    vector::image_embedding::close();
}

}  // namespace
}  // namespace tesvani::image_task::classification::reset
