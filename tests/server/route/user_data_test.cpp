/*
 * Drives the web API on a test database and checks that names, albums, face assignments and counts
 * come through re-groupings, rebuilds, clean-ups and removals as the user left them. The simpler
 * tests seed rows by SQL, call the routes, and read tables or routes back. A second fixture adds
 * real image files and index passes, and learns from an event that a pass has ended. Groupings run
 * in the background, so a test waits for their status to clear before it reads results, and
 * tear-down waits for running work before the database is closed.
 */
#include "database/database.h"
#include "event/event.h"
#include "image_task/classification/process.h"
#include "image_task/pool/common/preprocessing.h"
#include "image_task/status.h"
#include "nn/model_fixtures.h"
#include "server/route/api_fixture.h"
#include "server/sider_serve/run.h"
#include "support/image_fixtures.h"
#include "support/library_rows.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vector/group_by_image.h"
#include "vector/image_embedding.h"

#include <exiv2/exiv2.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

// What the user made survives the program's own re-groupings and clean-ups, driven through the
// calls the web pages make.
namespace tesvani::server::test {
namespace {

using nlohmann::json;
namespace process = image_task::classification::process;

// Two ways lead to the same data: db_ seeds and reads rows directly, while the groupings use the
// process's own library, which SetUp opens. TearDown closes that library before the base class
// tears down its part.
class UserData : public ApiServer {
protected:
    UserData() : ApiServer("/api") {}

    // The groupings run on the process's own library.
    void SetUp() override {
        ApiServer::SetUp();
        ASSERT_TRUE(database::init());
    }
    void TearDown() override {
        // A grouping still at work would use the library while it is being closed, so all three
        // kinds have to be idle first.
        EXPECT_TRUE(tesvani::test::eventually(
            [] { return !process::geo_status() && !process::face_status() && !process::image_status(); }));
        EXPECT_TRUE(database::database_close());
        ApiServer::TearDown();
    }

    // Faces given the same axis carry the same feature vector, which is how the tests make faces
    // look alike; another axis makes them differ. Without a person the face is one that nobody has
    // sorted yet. The id also goes into the path and face_hash, so faces with different ids never
    // share those.
    void face(std::int32_t id, const std::string& hash, std::size_t axis,
              std::optional<std::int64_t> person = std::nullopt) {
        sql("INSERT INTO faces (id, path, features, b_box, file_hash, face_hash, rgba_hash, person_id, created_at) "
            "VALUES (?, ?, ?, '{}', ?, ?, '', ?, '2024-01-01T00:00:00Z')",
            {id, fmt::format("/c/{}.webp", id), tesvani::test::json_of(tesvani::test::direction(8, 1.0, axis)), hash,
             fmt::format("face{}", id), database::Value(person)});
    }
    // Makes a person the way the face grouping would leave one: marked auto and without a name.
    // MAX(id) finds the new row only as long as nothing else adds persons at the same moment.
    std::int32_t automatic_person() {
        sql("INSERT INTO persons (name, auto, created_at) VALUES ('', 1, '2024-01-01T00:00:00Z')");
        return static_cast<std::int32_t>(number("SELECT MAX(id) FROM persons"));
    }
    // Names a person as the persons page does: the listed row goes back with its new name.
    void rename(std::int32_t id, const std::string& name) {
        for (auto row : call_json("GET", "/persons?limit=100")) {
            if (row.at("id") != id) continue;
            row["name"] = name;
            call_json("PUT", fmt::format("/persons/{}", id), row.dump());
            return;
        }
        // Reached when the person is not among the first 100 listed. Without it a rename that
        // never happened would show up only later, as a puzzling name mismatch.
        ADD_FAILURE() << "person " << id << " is not listed";
    }
    std::int32_t made_person(const std::string& name) {
        return call_json("POST", "/persons", json{{"name", name}}.dump()).at("id").get<std::int32_t>();
    }
    // Ordered by id so that the result can be compared with a literal list. A failed query is
    // reported and gives an empty list.
    std::vector<std::int64_t> faces_of(std::int64_t person) {
        std::vector<std::int64_t> out;
        auto rows = db_.connection().query("SELECT id FROM faces WHERE person_id = ? ORDER BY id", {person});
        EXPECT_TRUE(rows);
        if (rows) {
            for (const auto& row : *rows) out.push_back(row.at(0).integer().value_or(0));
        }
        return out;
    }
    std::string name_of(std::int64_t person) {
        auto value = db_.connection().query_value("SELECT name FROM persons WHERE id = ?", {person});
        // A missing row, a null name and a failed query all read as "<gone>", so a comparison with
        // the expected name fails with a readable value instead of a crash.
        return value && *value && (*value)->text() ? *(*value)->text() : "<gone>";
    }
    // A set hides a photo filed twice in one album, so the tests that care about double filing
    // count the rows as well.
    std::set<std::string> member_hashes(std::int64_t album) {
        std::set<std::string> out;
        auto rows = db_.connection().query("SELECT file_hash FROM virtual_files WHERE parent_id = ?", {album});
        EXPECT_TRUE(rows);
        if (rows) {
            for (const auto& row : *rows) out.insert(*row.at(0).text());
        }
        return out;
    }
    // Starts a grouping from scratch and waits until it is idle. The wait means something only if
    // the route has marked the grouping as running before it replies. A failed assertion here
    // leaves just this helper, so the calling test goes on and may report further mismatches.
    void regroup(const std::string& kind, bool (*running)(std::optional<bool>)) {
        call_json("GET", fmt::format("/images/cluster/{}?reset=true", kind));
        ASSERT_TRUE(tesvani::test::eventually([&] { return !running(std::nullopt); }));
    }
    // The position is written by SQL, not read from a file, so it suits tests whose photos are
    // plain rows with nothing on disk behind them.
    std::int32_t placed(const std::string& path, const std::string& hash, double latitude, double longitude) {
        const auto id = image(path, hash);
        sql("UPDATE images SET latitude = ?, longitude = ? WHERE id = ?", {latitude, longitude, id});
        return id;
    }

    // Set while the fixture is constructed, so that it is in place when SetUp calls
    // database::init.
    tesvani::test::ScopedEnv url_{"TESVANI_DATABASE_URL", db_.url(true)};
};

// Three kinds of faces go into one re-group: 1 to 4 belong to an automatic person who was then
// named, 5 to 8 were moved to a person made by hand, and 9 and 10 have no person. Each kind has
// its own axis, so likeness gives no reason to mix them.
TEST_F(UserData, RegroupingFacesKeepsNamedAndMadePersonsWithTheirFaces) {
    for (int i = 1; i <= 10; ++i) image(fmt::format("/lib/{}.jpg", i), fmt::format("H{}", i));
    const auto named = automatic_person();
    for (int i = 1; i <= 4; ++i) face(i, fmt::format("H{}", i), 0, named);
    rename(named, "Anna");
    const auto made = made_person("Bob");
    for (int i = 5; i <= 8; ++i) face(i, fmt::format("H{}", i), 2);
    // The route replies with the number of faces moved, here all four.
    EXPECT_EQ(call_json("POST", "/faces/face_transfer", json{{"face_id", {5, 6, 7, 8}}, {"person_id", made}}.dump()), 4);
    // Two faces nobody sorted: the re-group makes a person of them.
    face(9, "H9", 4);
    face(10, "H10", 4);

    regroup("face", process::face_status);

    EXPECT_EQ(name_of(named), "Anna");
    EXPECT_EQ(faces_of(named), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(name_of(made), "Bob");
    EXPECT_EQ(faces_of(made), (std::vector<std::int64_t>{5, 6, 7, 8}));
    // Packs two counts into one number: 4 faces and 4 images give 4 * 10 + 4 = 44. This can be
    // read back as long as there are fewer than ten images.
    EXPECT_EQ(number("SELECT faces * 10 + images FROM persons WHERE id = ?", {named}), 44);
    // Anna, Bob and the one person made for faces 9 and 10.
    EXPECT_EQ(number("SELECT COUNT(*) FROM persons"), 3);
    // COUNT(DISTINCT) skips nulls, so two faces left unsorted would give 0 and two separate new
    // persons would give 2. The NOT IN keeps out the case where the faces were added to Anna or
    // Bob.
    EXPECT_EQ(number("SELECT COUNT(DISTINCT person_id) FROM faces WHERE id IN (9, 10) AND person_id NOT IN (?, ?)",
                     {named, made}),
              1);
}

TEST_F(UserData, EmptyingTheTrashKeepsNamedAndMadePersons) {
    const auto named = automatic_person();
    const auto made = made_person("Bob");
    // The counterpart to the other two: automatic and never named, so nothing of the user's hangs
    // on it and it has to go together with its last face.
    const auto unnamed = automatic_person();
    const std::int32_t photos[] = {image("/lib/a.jpg", "HA"), image("/lib/b.jpg", "HB"), image("/lib/c.jpg", "HC")};
    face(1, "HA", 0, named);
    face(2, "HB", 2, made);
    face(3, "HC", 4, unnamed);
    rename(named, "Anna");

    // The photos first go to the trash and only the second call removes them. Each person has a
    // face on exactly one of the three photos, so emptying the trash leaves all of them without
    // faces.
    call_json("POST", "/images/disable", json{{"id", photos}}.dump());
    call_json("DELETE", "/images");

    EXPECT_EQ(number("SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM persons WHERE id = ?", {unnamed}), 0);
    std::vector<std::string> listed;
    for (const auto& row : call_json("GET", "/persons?limit=100")) {
        // A row without the "faces" key would read as -1, so a missing count cannot pass for the
        // expected 0.
        listed.push_back(fmt::format("{}:{}", row.at("name").get<std::string>(), row.value("faces", -1)));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Anna:0", "Bob:0"}));
    // The listing alone does not show how the rows are stored; this makes sure that neither person
    // is kept merely as a row marked deleted.
    EXPECT_EQ(number("SELECT COUNT(*) FROM persons WHERE id IN (?, ?) AND deleted_at IS NULL", {named, made}), 2);
}

TEST_F(UserData, FilingIntoAnAlbumLeavesThePlacesAloneAndTheMembersAreTheUsers) {
    // Two places far apart, each photo in its own automatic place album.
    const auto rome = album("Rome", 0, "geo");
    const auto kenya = album("Nairobi", 0, "geo");
    // The mark makes these two the program's own place albums. After the re-group the test finds
    // places by this mark and the type and not by the ids held here, so the photos may end up
    // under other album ids.
    sql("UPDATE virtual_directories SET auto = 1 WHERE id IN (?, ?)", {rome, kenya});
    const auto r1 = placed("/lib/r1.jpg", "R1", 41.90, 12.50);
    // Lies 0.01 degrees from r1 in both directions, about 1.1 km north to south and 0.8 km east to
    // west, so the two belong to one place. Nairobi is thousands of kilometres away.
    placed("/lib/r2.jpg", "R2", 41.89, 12.49);
    const auto k1 = placed("/lib/k1.jpg", "K1", -1.29, 36.82);
    member(rome, "/lib/r1.jpg", "R1", "geo");
    member(rome, "/lib/r2.jpg", "R2", "geo");
    member(kenya, "/lib/k1.jpg", "K1", "geo");
    const auto trip = album("Trip");
    const auto copied = album("Best of Rome");

    // "Add to album", and an album's members copied into another.
    call_json("POST", "/virtual_files/dir", json{{"id", {r1, k1}}, {"dir_id", trip}}.dump());
    call_json("GET", fmt::format("/virtual_directories/move/to?type=copy&src_id={}&dst_id={}", rome, copied));

    EXPECT_EQ(member_hashes(rome), (std::set<std::string>{"R1", "R2"}));
    EXPECT_EQ(member_hashes(kenya), (std::set<std::string>{"K1"}));
    // A null type is what tells the user's own filing from that of a grouping. The members copied
    // out of the Rome album had the type 'geo' there and must not bring it along, or they would
    // look like rows the place grouping made.
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id IN (?, ?) AND type IS NOT NULL",
                     {trip, copied}),
              0);

    // A re-group of places files every photo again, each in one place album of its own area.
    regroup("geo", process::geo_status);
    auto rows = db_.connection().query(
        "SELECT v.file_hash, d.id FROM virtual_files v JOIN virtual_directories d ON d.id = v.parent_id "
        "WHERE d.auto = 1 AND d.type = 'geo' ORDER BY v.file_hash");
    ASSERT_TRUE(rows);
    // A list and not a set, so that a photo filed into two places would show as a repeated hash.
    // The map beside it keeps one place per photo and could not show that.
    std::vector<std::string> hashes;
    std::map<std::string, std::int64_t> place_of;
    for (const auto& row : *rows) {
        hashes.push_back(*row.at(0).text());
        place_of[*row.at(0).text()] = row.at(1).integer().value_or(0);
    }
    EXPECT_EQ(hashes, (std::vector<std::string>{"K1", "R1", "R2"}));
    EXPECT_EQ(place_of["R1"], place_of["R2"]);
    EXPECT_NE(place_of["R1"], place_of["K1"]);
    EXPECT_EQ(member_hashes(trip), (std::set<std::string>{"R1", "K1"}));
    EXPECT_EQ(member_hashes(copied), (std::set<std::string>{"R1", "R2"}));
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {trip}), 2);
}

TEST_F(UserData, AlbumCountsAndCoversFollowRemovalsAndRenames) {
    tesvani::test::TempDir root;
    const auto sub = root.path() / "2024";
    std::vector<std::int32_t> ids;
    for (const char* name : {"a", "b", "c", "d"}) {
        const auto path = (sub / fmt::format("{}.jpg", name)).string();
        // These files have to exist because the folder rename further down works on a real
        // directory. Their content is just the one-letter name and is not an image.
        tesvani::test::write_file(path, name);
        ids.push_back(image(path, fmt::format("H{}", name)));
    }
    sql("INSERT INTO folders (name, path, created_at) VALUES ('p', ?, '2024-01-01T00:00:00Z')", {root.path().string()});
    const auto trip = album("Trip");
    call_json("POST", "/virtual_files/dir", json{{"id", ids}, {"dir_id", trip}}.dump());
    const auto counted = [&] { return number("SELECT files FROM virtual_directories WHERE id = ?", {trip}); };
    const auto cover = [&] {
        auto value = db_.connection().query_value("SELECT cover FROM virtual_directories WHERE id = ?", {trip});
        return value && *value && (*value)->text() ? *(*value)->text() : std::string("<none>");
    };
    ASSERT_EQ(counted(), 4);
    // The cover is the photo that goes first.
    const auto first = (sub / "d.jpg").string();
    call_json("PUT", fmt::format("/virtual_directories/{}", trip),
              json{{"name", "Trip"}, {"parent_id", 0}, {"cover", first}}.dump());

    // ids[3] is d.jpg, the current cover, so this one removal has to correct both the count, from
    // 4 to 3, and the cover. Which photo takes over as cover is left open.
    call_json("DELETE", fmt::format("/images/{}", ids[3]));
    EXPECT_EQ(counted(), 3);
    EXPECT_NE(cover(), first);
    // Takes the other way out of the library, through the trash, and has to lower the count just
    // as the direct removal did, from 3 to 2.
    call_json("POST", "/images/disable", json{{"id", {ids[2]}}}.dump());
    call_json("DELETE", "/images");
    EXPECT_EQ(counted(), 2);

    call_json("PUT", fmt::format("/virtual_directories/{}", trip),
              json{{"name", "Trip"}, {"parent_id", 0}, {"cover", (sub / "a.jpg").string()}}.dump());
    // The rename changes the path of every photo below the folder. The album stores its cover as a
    // path too, so both must change together; the check after it looks the new cover path up among
    // the images to prove that they still agree.
    call_json("POST", "/folders/rename", json{{"file", sub.string()}, {"target_name", "2024 Rome"}}.dump());
    EXPECT_EQ(cover(), (root.path() / "2024 Rome" / "a.jpg").string());
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE path = ?", {cover()}), 1);
    EXPECT_EQ(counted(), 2);
}

// A place grouping pass after a Rome place exists: Arezzo's photos make a place of their own,
// and "Same location" of a photo gives the photos taken near it, not those 181 km away.
TEST_F(UserData, SameLocationGivesThePhotosTakenNearAndNotTheNextTown) {
    const auto rome = album("Rome", 0, "geo");
    sql("UPDATE virtual_directories SET auto = 1 WHERE id = ?", {rome});
    placed("/lib/forum.jpg", "FORUM", 41.8925, 12.4853);
    member(rome, "/lib/forum.jpg", "FORUM", "geo");
    placed("/lib/forum-near.jpg", "NEAR", 41.8952, 12.4853);  // 300 m north
    // Each photo lies 0.001 degrees of latitude, about 111 m, north of the one before, so the
    // first and the last are some 445 m apart.
    for (int i = 0; i < 5; ++i)
        placed(fmt::format("/lib/arezzo{}.jpg", i), fmt::format("AREZZO{}", i), 43.4633 + 0.001 * i,
               11.8797);

    // The pass that follows an index pass: the places made before stay.
    call_json("GET", "/images/cluster/geo?reset=false");
    // The regroup helper does not fit here because it asks for reset=true, which is not the pass
    // this test is about.
    ASSERT_TRUE(tesvani::test::eventually([] { return !process::geo_status(std::nullopt); }));

    const auto same_location = [&](const std::string& hash) {
        std::set<std::string> out;
        for (const auto& row : call_json("GET", "/images/items/similarity/location/" + hash))
            out.insert(row.at("file_hash"));
        return out;
    };
    // The photo asked about is part of its own result. NEAR had no place before the pass, so
    // finding FORUM with it shows that the pass put it into the existing Rome album.
    EXPECT_EQ(same_location("NEAR"), (std::set<std::string>{"FORUM", "NEAR"}));
    EXPECT_EQ(same_location("AREZZO0"),
              (std::set<std::string>{"AREZZO0", "AREZZO1", "AREZZO2", "AREZZO3", "AREZZO4"}));
    // Looked up by the id from the start: the album made earlier is still there and now holds NEAR
    // besides FORUM.
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {rome}), 2);
}

// An album counts the photos its page lists. A user's album lists each photo added to it once,
// though its content also lies at another path; a similar-image group lists every copy of its
// members' content. Neither lists the photos in the trash.
TEST_F(UserData, AnAlbumCountsThePhotosItsPageLists) {
    const auto a = image("/lib/a.jpg", "HA");
    const auto b = image("/lib/b.jpg", "HB");
    image("/lib/copies/b.jpg", "HB");
    const auto c = image("/lib/c.jpg", "HC");
    const auto trip =
        call_json("POST", "/virtual_directories", json{{"name", "Trip"}, {"parent_id", 0}}.dump())
            .at("id")
            .get<std::int32_t>();
    call_json("POST", "/virtual_files/dir", json{{"id", {a, b, c}}, {"dir_id", trip}}.dump());
    const auto group = album("", 0, "group");
    sql("UPDATE virtual_directories SET auto = 1 WHERE id = ?", {group});
    member(group, "/lib/b.jpg", "HB", "group");
    member(group, "/lib/c.jpg", "HC", "group");
    call_json("GET", fmt::format("/virtual_directories/files/{}", group));

    // One album page to check: a label for failure messages, the album's id, and the query the
    // list is requested with, which differs between the two kinds of album.
    struct Page {
        const char* name;
        std::int32_t album;
        const char* list_query;
    };
    // Both pages start at three photos for different reasons. The user's album holds a, b and c
    // and leaves out the copy of b. The group has only the contents HB and HC as members, but HB
    // lies at two paths, so it lists b, its copy and c.
    const Page pages[] = {{"the user's album", trip, ""},
                          {"a similar-image group", group, "?by_hash=true"}};
    const auto check = [&](const char* step, std::size_t photos) {
        for (const auto& page : pages) {
            SCOPED_TRACE(fmt::format("{}, {}", page.name, step));
            const auto listed = call_json(
                "GET", fmt::format("/images/items/dir/{}{}", page.album, page.list_query));
            EXPECT_EQ(listed.size(), photos);
            // Compared with the list just received and not with the expected number, so a wrong
            // count shows even when the list is wrong as well.
            EXPECT_EQ(
                call_json("GET", fmt::format("/virtual_directories/{}", page.album)).at("files"),
                listed.size());
        }
        // The albums page's card.
        for (const auto& card : call_json("GET", "/virtual_directories?limit=-1")) {
            if (card.at("id") == trip) {
                EXPECT_EQ(card.at("files"), photos) << step;
            }
        }
    };
    check("filled", 3);
    // c is in both albums and has no copy, so each goes from 3 to 2.
    call_json("POST", "/images/disable", json{{"id", {c}}}.dump());
    check("a photo in the trash", 2);
    // Asking for the trashed photo with HEAD brings it back, which is why the next check expects
    // three photos again. The request is a step of the test and not just a look at the status.
    EXPECT_EQ(call("HEAD", fmt::format("/images/{}", c)).status, 200);
    check("back from the trash", 3);
}

// The share page's header says how many photos its list holds, read from a side server, after
// a removal, a photo put in the trash, the removal of a photo whose content stays at another
// path, and a return from the trash.
TEST_F(UserData, TheSharePageCountsWhatItLists) {
    std::vector<std::int32_t> ids;
    // Maps the names used in the expectations to ids. The copy of b gets its own entry but stays
    // out of ids, because the album is filled from ids and the copy must not be added by hand.
    std::map<std::string, std::int32_t> id_of;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        ids.push_back(image(fmt::format("/lib/{}.jpg", name), name));
        id_of[name] = ids.back();
    }
    id_of["copies/b"] = image("/lib/copies/b.jpg", "b");
    const auto trip =
        call_json("POST", "/virtual_directories", json{{"name", "Trip"}, {"parent_id", 0}}.dump())
            .at("id")
            .get<std::int32_t>();
    call_json("POST", "/virtual_files/dir", json{{"id", ids}, {"dir_id", trip}}.dump());
    call_json("PUT", fmt::format("/virtual_directories/{}", trip),
              json{{"name", "Trip"}, {"parent_id", 0}, {"share", "trip-key"}}.dump());
    // Port 0 lets the system choose a free port, so the actual one has to be read back from the
    // server before any request. The side server is kept in a local and so lives to the end of the
    // test.
    auto side = sider_serve::launch({"127.0.0.1"}, 0, db_.url(false));
    ASSERT_EQ(side.servers.size(), 1U);
    const auto port = side.servers.front()->port();
    const auto shared = [&](const std::string& route) {
        auto reply = request(port, "GET", "/endpoint/album/trip-key" + route);
        EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
        // parse error at this point.
        return json::parse(reply.body, nullptr, false);
    };
    // The page lists photos by id: no visitor is told where they lie on disk.
    const auto check = [&](const char* step, const std::vector<std::string>& photos) {
        SCOPED_TRACE(step);
        std::vector<std::int32_t> listed;
        for (const auto& row : shared("/images?limit=100")) {
            listed.push_back(row.at("id"));
            EXPECT_EQ(row.at("path"), "");
        }
        std::sort(listed.begin(), listed.end());
        // Both id lists are sorted before they are compared, so the order in which the page lists
        // its photos does not matter here.
        std::vector<std::int32_t> expected;
        for (const auto& photo : photos) expected.push_back(id_of.at(photo));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        // The list, the album's own count and the statistics come from three routes, and all of
        // them have to agree at each step.
        EXPECT_EQ(shared("").at("files"), photos.size());
        EXPECT_EQ(shared("/stats").at("count"), photos.size());
    };
    check("shared", {"a", "b", "c", "d", "e"});
    call_json("DELETE", fmt::format("/images/{}", ids[0]));
    check("a photo removed", {"b", "c", "d", "e"});
    call_json("POST", "/images/disable", json{{"id", {ids[2]}}}.dump());
    check("a photo in the trash", {"b", "d", "e"});
    // The album held b by the id just removed, but the same content still lies at copies/b. The
    // copy takes its place, so the count stays at 3 although one photo was removed and none was
    // added.
    call_json("DELETE", fmt::format("/images/{}", ids[1]));
    check("a photo removed whose copy stays", {"copies/b", "d", "e"});
    EXPECT_EQ(call("HEAD", fmt::format("/images/{}", ids[2])).status, 200);
    check("back from the trash", {"c", "copies/b", "d", "e"});
}

TEST_F(UserData, TheCleanUpKeepsThePhotosOfADriveMountedBelowALibraryFolderWhileItIsAway) {
    tesvani::test::TempDir root;
    const auto at = [&](const std::string& relative) { return (root.path() / relative).string(); };
    // Registers only the top folder. The directory "drive" below it is an ordinary directory to
    // the table, with nothing recorded about a mount.
    sql("INSERT INTO folders (name, path, created_at) VALUES ('p', ?, '2024-01-01T00:00:00Z')", {root.path().string()});
    tesvani::test::write_file(at("here.jpg"), "h");
    tesvani::test::write_file(at("sub/kept.jpg"), "k");
    std::filesystem::create_directories(at("drive"));  // the mount point, its drive away
    const struct {
        const char* path;
        bool file_left;
    } rows[] = {
        {"here.jpg", true},        {"drive/a.jpg", false}, {"drive/deeper/b.jpg", false},
        {"sub/kept.jpg", true},    {"sub/gone.jpg", false}, {"removed/c.jpg", false},
    };
    for (const auto& row : rows) {
        // The relative path doubles as the file hash, so the final list of hashes reads as a list
        // of paths without the temporary directory in front.
        image(at(row.path), row.path);
        // The rating is something only a user sets. Since the final query selects by it, a row
        // that was deleted and then added afresh would not be counted as kept.
        sql("UPDATE images SET rating = 4 WHERE path = ?", {at(row.path)});
    }

    call_json("GET", "/utils/delete_missing");

    std::vector<std::string> left;
    auto paths = db_.connection().query("SELECT file_hash FROM images WHERE rating = 4 ORDER BY file_hash");
    ASSERT_TRUE(paths);
    for (const auto& row : *paths) left.push_back(*row.at(0).text());
    // The empty directory "drive" may be a mount point whose drive is away, so both photos below
    // it stay, even the one in a deeper directory that does not exist now. The directory sub still
    // holds a file, so gone.jpg is truly missing there. The directory "removed" does not exist
    // although the library folder above it does, so its photo goes as well.
    EXPECT_EQ(left, (std::vector<std::string>{"drive/a.jpg", "drive/deeper/b.jpg", "here.jpg", "sub/kept.jpg"}));
}

TEST_F(UserData, RemovingTheLastFolderTakesItsPhotosOutOfTheSearches) {
    tesvani::test::TempDir work;
    // Gives this test a work directory of its own, so that nothing kept there is shared with
    // another test.
    tesvani::test::ScopedEnv work_dir("TESVANI_WORK_DIR", work.path().string());
    tesvani::test::TempDir root;
    sql("INSERT INTO folders (name, path, created_at) VALUES ('p', ?, '2024-01-01T00:00:00Z')", {root.path().string()});
    const auto folder = number("SELECT MAX(id) FROM folders");
    image((root.path() / "a.jpg").string(), "HA");
    // The store keeps vectors of the image model's length only.
    std::vector<float> unit(768, 0.0F);
    unit[0] = 1.0F;
    sql("INSERT INTO embeddings (file_hash, vector) VALUES ('HA', ?)", {tesvani::test::json_of(unit)});
    ASSERT_TRUE(vector::image_embedding::rebuild(db_.connection()));
    // Proves that the photo can be found beforehand; otherwise the empty result after the removal
    // would say nothing.
    ASSERT_EQ(vector::image_embedding::search(db_.connection(), unit, 10, std::nullopt), std::vector<std::string>{"HA"});

    call_json("DELETE", fmt::format("/folders/{}", folder));

    // The row and the search are checked separately, because search answers from an index that was
    // built from the rows and could still hold the vector after they are gone.
    EXPECT_EQ(number("SELECT COUNT(*) FROM embeddings"), 0);
    EXPECT_TRUE(vector::image_embedding::search(db_.connection(), unit, 10, std::nullopt).empty());
    // Closed here, while the temporary work directory and the variable that points to it are still
    // in scope.
    vector::image_embedding::close();
}

// The same calls on a library of real files, with the index passes running.
class UserLibrary : public UserData {
protected:
    // Image support has to be ready before photo() encodes the first picture.
    UserLibrary() { tesvani::test::init_images(); }

    void SetUp() override {
        UserData::SetUp();
        // A pass sends several kinds of events; only an "extract" event with a "skipped" entry is
        // counted as its end. The sink is set before the preprocessing workers start, so no ending
        // can slip by uncounted, and it takes the lock because events may come from a thread other
        // than the test's.
        event::set_websocket_sink([this](std::string_view name, const nlohmann::json& payload) {
            if (name != "extract" || !payload.contains("skipped")) return;
            std::lock_guard hold(mutex_);
            ++ended_;
        });
        image_task::pool::common::preprocessing::run();
        sql("INSERT INTO folders (name, path, created_at) VALUES ('p', ?, '2024-01-01T00:00:00Z')",
            {files_.path().generic_string()});
    }
    void TearDown() override {
        // The order matters: first the passes and then the preprocessing have to fall silent,
        // because both may still send events or use the library. Only then are the sink and the
        // library taken away.
        EXPECT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
        EXPECT_TRUE(image_task::pool::common::preprocessing::wait_quiet(std::chrono::minutes(2)));
        // The sink captures this, so it must not stay set after the fixture is destroyed.
        event::set_websocket_sink({});
        UserData::TearDown();
    }
    int ended() {
        std::lock_guard hold(mutex_);
        return ended_;
    }

    // Writes a JPEG of a gradient into the library folder. The tests give each photo its own size,
    // which makes the files differ in content, since rows are told apart by content hash.
    std::filesystem::path photo(const std::string& name, std::uint32_t width, std::uint32_t height) {
        return tesvani::test::write_bytes(
            files_, name, tesvani::test::encode(tesvani::test::gradient(width, height, image_ops::PixelLayout::Rgb8), ".jpg"));
    }
    // Runs `route` (a pass over the library) and waits until that pass has ended: its end
    // event is sent after its grouping step, and the pass is idle once its ending is done.
    void pass(const std::string& route) {
        // The count is taken before the request, so a pass that ends before the wait begins is
        // still noticed: with one ending seen so far, the wait lasts until ended() gives at least
        // 2.
        const int before = ended();
        call_json("GET", route);
        ASSERT_TRUE(tesvani::test::eventually([&] { return ended() > before; }));
        ASSERT_TRUE(image_task::status::wait_idle({}, std::chrono::minutes(2)));
    }
    std::int32_t id_of(const std::filesystem::path& path) {
        return static_cast<std::int32_t>(number("SELECT id FROM images WHERE path = ?", {path.string()}));
    }
    std::string hash_of(const std::filesystem::path& path) {
        auto value = db_.connection().query_value("SELECT file_hash FROM images WHERE path = ?", {path.string()});
        return value && *value && (*value)->text() ? *(*value)->text() : "<none>";
    }
    // Asks the album page and not the table, so it gives what a user would see. Sorted, because
    // the tests compare against paths in name order.
    std::vector<std::string> listed_paths(std::int64_t album) {
        std::vector<std::string> out;
        for (const auto& row : call_json("GET", fmt::format("/images/items/dir/{}", album))) out.push_back(row.at("path"));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::mutex mutex_;
    int ended_ = 0;  // guarded by mutex_: the passes' end events seen
    tesvani::test::TempDir work_;
    // Declared after work_, whose path it needs, since members are initialised in the order of
    // their declaration.
    tesvani::test::ScopedEnv work_dir_{"TESVANI_WORK_DIR", work_.path().string()};
    tesvani::test::TempDir files_;
    // Lies outside the library folder. A photo moved here is missing for the clean-up but keeps
    // its bytes, and can be moved back unchanged.
    tesvani::test::TempDir away_;
    // The passes move the start tracker, which lives in the environment.
    tesvani::test::ScopedEnv locked_{"TESVANI_TASK_TRACKER_LOCKED", "true"};
    tesvani::test::ScopedEnv current_{"TESVANI_TASK_TRACKER_CURRENT", "5"};
    tesvani::test::ScopedEnv latest_{"TESVANI_TASK_TRACKER_LATEST", "9"};
};

TEST_F(UserLibrary, APhotoBackAfterTheMissingFileCleanUpFindsItsAlbumsAndPersons) {
    const auto a = photo("a.jpg", 320, 240);
    const auto b = photo("b.jpg", 336, 252);
    pass("/utils/refresh_index");
    const auto hash = hash_of(a);
    const auto trip = album("Trip");
    call_json("POST", "/virtual_files/dir", json{{"id", {id_of(a), id_of(b)}}, {"dir_id", trip}}.dump());
    const auto anna = made_person("Anna");
    // The face is added after the pass, with the hash the pass computed for a.jpg, so that it
    // belongs to the indexed photo.
    face(1, hash, 0);
    call_json("POST", "/faces/face_transfer", json{{"face_id", {1}}, {"person_id", anna}}.dump());

    // The photo is away while the clean-up runs.
    std::filesystem::rename(a, away_ / "a.jpg");
    // Nothing waits after this call: the checks read the tables straight away, so the clean-up has
    // to be finished by the time the route replies.
    call_json("GET", "/utils/delete_missing");
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE file_hash = ?", {hash}), 0);
    // The album page shows only b, with count and cover corrected to match. That a was once a
    // member must still be remembered somewhere, because nothing files it again later in this
    // test.
    EXPECT_EQ(listed_paths(trip), (std::vector<std::string>{b.string()}));
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {trip}), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE id = ? AND cover = ?", {trip, b.string()}), 1);

    std::filesystem::rename(away_ / "a.jpg", a);
    pass("/utils/refresh_index");
    // The moved file has the same bytes and therefore the same hash. Albums and faces refer to
    // photos by that hash, so the new image row finds its old album and person even though the
    // earlier row was deleted.
    EXPECT_EQ(hash_of(a), hash);
    EXPECT_EQ(listed_paths(trip), (std::vector<std::string>{a.string(), b.string()}));
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {trip}), 2);
    EXPECT_EQ(faces_of(anna), std::vector<std::int64_t>{1});
    // One face and one image give 1 * 10 + 1 = 11.
    EXPECT_EQ(number("SELECT faces * 10 + images FROM persons WHERE id = ?", {anna}), 11);
}

TEST_F(UserLibrary, RebuildIndexKeepsWhatTheUserMadeAndEndsWithTheGroupsRebuilt) {
    const auto a = photo("a.jpg", 320, 240);
    const auto b = photo("b.jpg", 336, 252);
    const auto c = photo("c.jpg", 352, 264);
    pass("/utils/refresh_index");
    for (const auto& placed : {a, b}) {
        // Both photos get exactly the same position, so there is one place for the two of them.
        // Photo c stays without a position and must not turn up in any place album.
        sql("UPDATE images SET latitude = 41.9, longitude = 12.5 WHERE path = ?", {placed.string()});
    }
    const auto rome = album("Rome", 0, "geo");
    sql("UPDATE virtual_directories SET auto = 1 WHERE id = ?", {rome});
    member(rome, a.string(), hash_of(a), "geo");
    member(rome, b.string(), hash_of(b), "geo");
    const auto trip = album("Trip");
    // From here on the same two photos are in the automatic place and in the user's own album. The
    // rebuild may make the first again but has to leave the second alone.
    call_json("GET", fmt::format("/virtual_directories/move/to?type=copy&src_id={}&dst_id={}", rome, trip));
    const auto anna = automatic_person();
    face(1, hash_of(a), 0, anna);
    face(2, hash_of(b), 0, anna);
    rename(anna, "Anna");
    face(3, hash_of(c), 4);
    face(4, hash_of(c), 4);

    pass("/utils/rebuild_index");

    EXPECT_EQ(name_of(anna), "Anna");
    EXPECT_EQ(faces_of(anna), (std::vector<std::int64_t>{1, 2}));
    // Anna is left out by id because her row began as an automatic one. Faces 3 and 4 look alike
    // and have no person, so exactly one further automatic person is right; two would mean that
    // they were split.
    EXPECT_EQ(number("SELECT COUNT(*) FROM persons WHERE id <> ? AND auto = 1", {anna}), 1) << "faces 3 and 4";
    EXPECT_EQ(member_hashes(trip), (std::set<std::string>{hash_of(a), hash_of(b)}));
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {trip}), 2);
    // Counts rows and not photos: a and b each filed once make 2. The copies in Trip are not in an
    // automatic album and so do not count.
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'geo' AND parent_id IN "
                     "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = 'geo')"),
              2)
        << "the place album is made again";
}

// An editor that writes a description of the same length and keeps the modification time
// leaves size and times as they were; the status change still shows the rewrite.
TEST_F(UserLibrary, AFileRewrittenWithItsSizeAndTimesKeptIsReadAgain) {
    const auto a = photo("a.jpg", 320, 240);
    {
        auto image = Exiv2::ImageFactory::open(a.string());
        image->readMetadata();
        image->exifData()["Exif.Image.ImageDescription"] = "First light";
        image->writeMetadata();
    }
    pass("/utils/refresh_index");
    // The index has to read the description from the file at all, or the second pass could not
    // show that the file was read again.
    ASSERT_EQ(number("SELECT COUNT(*) FROM images WHERE description = 'First light'"), 1);
    const auto before = hash_of(a);
    struct stat old {};
    ASSERT_EQ(::stat(a.c_str(), &old), 0);

    // One attempt to rewrite the file unnoticed by size and modification time. It returns true
    // once the file's status change time is later than the time stored in its image row; until
    // then eventually runs it again, and each run moves the status change time on.
    const auto rewrite = [&] {
        std::string bytes;
        {
            std::ifstream in(a, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const auto at = bytes.find("First light");
        // Both texts have 11 characters, so the file keeps its size. On a repeated attempt the old
        // text is no longer found, and the bytes are written back as they are.
        if (at != std::string::npos) bytes.replace(at, 11, "Final light");
        {
            // Opening for reading as well keeps the stream from truncating the file, so it is
            // overwritten in place.
            std::ofstream out(a, std::ios::binary | std::ios::in);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        // Puts the access and modification times back. The status change time cannot be set this
        // way; the kernel moves it to the present with this very call, and that is the one trace
        // the index can go by.
        const timespec times[2] = {old.st_atim, old.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
        // The row's time is the system clock's, the file's the kernel's coarser one.
        struct stat now {};
        EXPECT_EQ(::stat(a.c_str(), &now), 0);
        const double changed = static_cast<double>(now.st_ctim.tv_sec) + static_cast<double>(now.st_ctim.tv_nsec) * 1e-9;
        // Julian day 2440587.5 is midnight at the start of 1 January 1970 UTC, so the difference
        // times 86400 gives Unix seconds. A stored day of 2440588.5, for example, becomes 86400.
        auto written = db_.connection().query_value(
            "SELECT (julianday(COALESCE(updated_at, created_at)) - 2440587.5) * 86400.0 FROM images WHERE path = ?",
            {a.string()});
        return written && *written && changed > (*written)->number().value_or(0);
    };
    ASSERT_TRUE(tesvani::test::eventually(rewrite));
    // Confirms the premise after the last attempt: by size and modification time the file looks
    // untouched.
    struct stat same {};
    ASSERT_EQ(::stat(a.c_str(), &same), 0);
    ASSERT_EQ(same.st_size, old.st_size);
    ASSERT_EQ(same.st_mtim.tv_sec, old.st_mtim.tv_sec);

    pass("/utils/refresh_index");
    EXPECT_EQ(number("SELECT COUNT(*) FROM images WHERE description = 'Final light' AND path = ?", {a.string()}), 1);
    EXPECT_NE(hash_of(a), before);
}

// A library the user has sorted, through every re-grouping, rebuild, clean-up and removal in
// turn: what they made stays as they left it, and the automatic albums hold what they should.
TEST_F(UserLibrary, WhatTheUserMadeOutlivesEveryRegroupingRebuildAndCleanUp) {
    std::vector<std::filesystem::path> p;
    // Sizes run from 320 by 240 for p0 to 400 by 300 for p5, one step of 16 by 12 per photo, so no
    // two files are alike.
    for (std::uint32_t i = 0; i < 6; ++i) p.push_back(photo(fmt::format("p{}.jpg", i), 320 + 16 * i, 240 + 12 * i));
    // p0 and p1 taken in Rome, p2 in Nairobi, as their files say.
    const struct {
        // Index into p. The member named north holds the letter for the latitude, which is "S" for
        // the third row.
        int photo;
        const char* latitude;
        const char* north;
        const char* longitude;
    } places[] = {{0, "41/1 54/1 0/1", "N", "12/1 30/1 0/1"},
                  {1, "41/1 53/1 24/1", "N", "12/1 29/1 24/1"},
                  {2, "1/1 17/1 24/1", "S", "36/1 49/1 12/1"}};
    // Each position is degrees, minutes and seconds as fractions. For p0, 41 + 54/60 gives 41.9;
    // for p1, 41 + 53/60 + 24/3600 gives 41.89; for p2, 1 + 17/60 + 24/3600 gives 1.29, south.
    // Written into the files and not the table, the positions are found again when a rebuild reads
    // the files.
    for (const auto& place : places) {
        auto image = Exiv2::ImageFactory::open(p[place.photo].string());
        image->readMetadata();
        auto& exif = image->exifData();
        exif["Exif.GPSInfo.GPSLatitudeRef"] = place.north;
        // Gives the entry its type first, so that the text set next is parsed as a list of
        // unsigned fractions.
        exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
        exif["Exif.GPSInfo.GPSLatitude"].setValue(place.latitude);
        exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
        exif["Exif.GPSInfo.GPSLongitude"] = Exiv2::URationalValue();
        exif["Exif.GPSInfo.GPSLongitude"].setValue(place.longitude);
        image->writeMetadata();
    }
    pass("/utils/refresh_index");
    ASSERT_EQ(number("SELECT COUNT(*) FROM images WHERE latitude IS NOT NULL"), 3);
    // The similar-image grouping asks for its model.
    nn::test::load_runtime();
    std::filesystem::create_directories(work_.path() / "weights");
    std::filesystem::copy_file(nn::test::model_path("image_feature.onnx"), work_.path() / "weights" / "image_feature.onnx");
    // Taken after the metadata was written and indexed, since writing it changed the bytes and
    // with them the hashes of p0 to p2.
    std::vector<std::string> h;
    for (const auto& path : p) h.push_back(hash_of(path));
    // p3 and p4 look alike, p5 like neither.
    const std::pair<int, std::size_t> looks[] = {{3, 0}, {4, 0}, {5, 3}};
    for (const auto& [i, axis] : looks) {
        sql("UPDATE images SET features = ? WHERE path = ?",
            {tesvani::test::json_of(tesvani::test::direction(8, 1.0, axis)), p[i].string()});
    }
    const auto anna = automatic_person();
    face(1, h[0], 0, anna);
    face(2, h[1], 0, anna);
    rename(anna, "Anna");
    const auto bob = made_person("Bob");
    face(3, h[2], 2);
    call_json("POST", "/faces/face_transfer", json{{"face_id", {3}}, {"person_id", bob}}.dump());
    face(4, h[5], 4);
    face(5, h[5], 4);
    // Puts a face of Anna's on p5, the photo that later leaves its folder and comes back. Her list
    // of faces then also shows whether the return restored it. Faces 4 and 5 on the same photo
    // stay unsorted, for the face grouping to deal with.
    face(6, h[5], 0);
    call_json("POST", "/faces/face_transfer", json{{"face_id", {6}}, {"person_id", anna}}.dump());

    regroup("geo", process::geo_status);
    regroup("similarity", process::image_status);
    // Looks the place up anew on each call, because a re-group may file the photo under another
    // album id. The auto filter keeps out the user's albums that hold the same photo.
    const auto place_of = [&](const std::string& hash) {
        return number("SELECT MIN(parent_id) FROM virtual_files WHERE file_hash = ? AND type = 'geo' AND parent_id IN "
                      "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = 'geo')",
                      {hash});
    };
    const auto group_of = [&](const std::string& hash) {
        return number("SELECT MIN(parent_id) FROM virtual_files WHERE file_hash = ? AND type = 'group' AND parent_id IN "
                      "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = 'group')",
                      {hash});
    };
    // The user's albums, filled from a place album and from a similar-image group.
    const auto best = album("Best");
    // Best gets p0 and p1 from the Rome place here and p3 and p5 from the next call, four photos
    // in all. Alike gets p3 and p4 from their similar-image group.
    call_json("GET", fmt::format("/virtual_directories/move/to?type=copy&src_id={}&dst_id={}", place_of(h[0]), best));
    call_json("POST", "/virtual_files/dir", json{{"id", {id_of(p[3]), id_of(p[5])}}, {"dir_id", best}}.dump());
    const auto alike = album("Alike");
    call_json("GET", fmt::format("/virtual_directories/move/to?type=copy&src_id={}&dst_id={}", group_of(h[3]), alike));

    // Everything that has to hold after each step, so any step that disturbs the user's work is
    // named in the failure. It can only be used while all six photos are in the library.
    const auto as_left = [&](const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(name_of(anna), "Anna");
        EXPECT_EQ(name_of(bob), "Bob");
        EXPECT_EQ(member_hashes(best), (std::set<std::string>{h[0], h[1], h[3], h[5]}));
        EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {best}), 4);
        EXPECT_EQ(faces_of(anna), (std::vector<std::int64_t>{1, 2, 6}));
        EXPECT_EQ(member_hashes(alike), (std::set<std::string>{h[3], h[4]}));
        EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {alike}), 2);
        // Rows in the user's albums must carry no type, including those copied from an automatic
        // album, so that a later grouping does not take them for its own.
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id IN (?, ?) AND type IS NOT NULL", {best, alike}), 0);
        // Every placed photo in one place album, and Rome's two apart from Nairobi.
        for (int i : {0, 1, 2}) {
            EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE file_hash = ? AND parent_id IN "
                             "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = 'geo')",
                             {h[i]}),
                      1)
                << i;
        }
        EXPECT_EQ(place_of(h[0]), place_of(h[1]));
        EXPECT_NE(place_of(h[0]), place_of(h[2]));
        // Needed beside the comparison that follows, because two photos without a group would also
        // compare equal.
        EXPECT_GT(group_of(h[3]), 0);
        EXPECT_EQ(group_of(h[3]), group_of(h[4]));
    };
    as_left("filed");

    regroup("face", process::face_status);
    as_left("faces re-grouped");
    // as_left checks Bob's name but not his faces, so his one face is checked here, after the step
    // that could move it.
    EXPECT_EQ(faces_of(bob), std::vector<std::int64_t>{3});
    regroup("geo", process::geo_status);
    as_left("places re-grouped");
    regroup("similarity", process::image_status);
    as_left("similar images re-grouped");
    pass("/utils/rebuild_index");
    as_left("index rebuilt");

    // p5 leaves its folder during a clean-up and comes back.
    std::filesystem::rename(p[5], away_ / "p5.jpg");
    call_json("GET", "/utils/delete_missing");
    // While p5 is away the count drops from 4 to 3; as_left then expects 4 again once the file is
    // back and a pass has run.
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {best}), 3);
    std::filesystem::rename(away_ / "p5.jpg", p[5]);
    pass("/utils/refresh_index");
    as_left("a photo back");

    // Bob's one photo goes to the trash, and the trash is emptied.
    call_json("POST", "/images/disable", json{{"id", {id_of(p[2])}}}.dump());
    call_json("DELETE", "/images");
    // Bob has lost his last face but was made by the user, so he stays with a count of zero.
    // as_left no longer fits from here on, because p2, which it expects in a place of its own, is
    // gone.
    EXPECT_EQ(name_of(bob), "Bob");
    EXPECT_EQ(number("SELECT faces FROM persons WHERE id = ?", {bob}), 0);
    EXPECT_EQ(member_hashes(best), (std::set<std::string>{h[0], h[1], h[3], h[5]}));
    EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {best}), 4);
    EXPECT_EQ(place_of(h[0]), place_of(h[1]));
    // Unlike a photo that is merely away, one removed through the trash leaves no album rows
    // behind.
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE file_hash = ?", {h[2]}), 0);
}

// Photos filed by hand into a place and into the labels of a whole-library smart album stay
// where the user put them through "Re-group places" and the grouping runs, while what the
// groupings filed is filed again.
TEST_F(UserLibrary, PhotosFiledByHandIntoPlacesAndLabelsStayThroughTheGroupings) {
    std::vector<std::filesystem::path> p;
    for (std::uint32_t i = 0; i < 7; ++i) p.push_back(photo(fmt::format("f{}.jpg", i), 320 + 16 * i, 240 + 12 * i));
    pass("/utils/refresh_index");
    std::vector<std::string> h;
    for (const auto& path : p) h.push_back(hash_of(path));
    // p0 and p1 taken in Rome, p2 in Nairobi; p3 has no position.
    const std::tuple<int, double, double> taken[] = {{0, 41.9, 12.5}, {1, 41.9005, 12.5005}, {2, -1.29, 36.82}};
    // The positions are set after the pass, directly in the table, so the grouping that follows is
    // the first to see them. The two Rome photos lie 0.0005 degrees apart in each direction, some
    // 70 m in all.
    for (const auto& [i, latitude, longitude] : taken) {
        sql("UPDATE images SET latitude = ?, longitude = ? WHERE path = ?", {latitude, longitude, p[i].string()});
    }
    regroup("geo", process::geo_status);
    const auto place_of = [&](const std::string& hash) {
        return number("SELECT MIN(parent_id) FROM virtual_files WHERE file_hash = ? AND parent_id IN "
                      "(SELECT id FROM virtual_directories WHERE auto = 1 AND type = 'geo')",
                      {hash});
    };
    // These two ids are used to the end of the test, so the checks also require that the re-groups
    // keep both albums under the same ids.
    const auto rome = place_of(h[0]);
    const auto nairobi = place_of(h[2]);
    ASSERT_EQ(place_of(h[1]), rome);
    ASSERT_NE(rome, nairobi);
    // "Add to place": the photo without a position into Rome, a Rome photo into Nairobi.
    call_json("POST", "/virtual_files/dir", json{{"id", {id_of(p[3])}}, {"dir_id", rome}}.dump());
    // Filing into another place moves the photo: p1 is expected in Nairobi afterwards and no
    // longer in Rome, although its position still says Rome. A re-group that went by position
    // alone would put it back.
    call_json("POST", "/virtual_files/dir", json{{"id", {id_of(p[1])}}, {"dir_id", nairobi}}.dump());

    // A smart album over the whole library: p4 looks like the first label, p5 like the second,
    // p6 like neither. The user files p5 into the first label too, and p6 into the second.
    nn::test::load_runtime();
    std::filesystem::create_directories(work_.path() / "weights");
    std::filesystem::copy_file(nn::test::model_path("image_feature.onnx"), work_.path() / "weights" / "image_feature.onnx");
    const std::pair<int, std::size_t> looks[] = {{4, 0}, {5, 3}, {6, 6}};
    for (const auto& [i, axis] : looks) {
        sql("UPDATE images SET features = ? WHERE path = ?",
            {tesvani::test::json_of(tesvani::test::direction(8, 1.0, axis)), p[i].string()});
    }
    std::int64_t labels[2];
    for (std::size_t l = 0; l < 2; ++l) {
        labels[l] = album(fmt::format("label{}", l), 0, "img_group");
        // The labels get axes 0 and 3, the same as p4 and p5, so each label has one photo that
        // matches it. p6 lies on axis 6 and matches neither.
        sql("UPDATE virtual_directories SET features = ? WHERE id = ?",
            {tesvani::test::json_of(tesvani::test::direction(8, 1.0, l * 3)), labels[l]});
    }
    const auto group = [&] {
        call_json("POST", "/images/cluster/by_image", "{}");
        ASSERT_TRUE(tesvani::test::eventually([] { return !vector::group_by_image::is_running(); }));
    };
    group();
    // Before anything is filed by hand, the first label holds p4 alone. That p5 is found there
    // later can then only come from the user.
    ASSERT_EQ(member_hashes(labels[0]), (std::set<std::string>{h[4]}));
    call_json("POST", "/virtual_files/dir", json{{"id", {id_of(p[5])}}, {"dir_id", labels[0]}}.dump());
    call_json("POST", "/virtual_files/dir", json{{"id", {id_of(p[6])}}, {"dir_id", labels[1]}}.dump());

    // The state wanted after each round. Labels differ from places in that filing adds and does
    // not move: p5 is expected in the second label, where it was grouped, and also in the first,
    // where the user put it.
    const auto as_filed = [&](const std::string& step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(member_hashes(rome), (std::set<std::string>{h[0], h[3]}));
        EXPECT_EQ(member_hashes(nairobi), (std::set<std::string>{h[1], h[2]}));
        // No third place may appear, for instance one made afresh for p1 at its Rome position.
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE type = 'geo'"), 2);
        EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {rome}), 2);
        EXPECT_EQ(number("SELECT files FROM virtual_directories WHERE id = ?", {nairobi}), 2);
        EXPECT_EQ(member_hashes(labels[0]), (std::set<std::string>{h[4], h[5]}));
        EXPECT_EQ(member_hashes(labels[1]), (std::set<std::string>{h[5], h[6]}));
        // Two rows for each label. The sets above would not show a photo filed twice in the same
        // label, for instance once by hand and once by the grouping.
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id IN (?, ?)", {labels[0], labels[1]}), 4);
        // The stored kinds read as before.
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'geo'"), 4);
        // Four rows again, so photos filed by hand into a label carry the label's type, as those
        // filed by hand into a place carry 'geo'. This differs from the user's plain albums, whose
        // rows have no type.
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE type = 'img_group'"), 4);
    };
    regroup("geo", process::geo_status);
    group();
    as_filed("grouped again");
    // A second round, because the first could keep the photos in place and still lose what marks
    // them as filed by hand; they would then be moved only the next time.
    regroup("geo", process::geo_status);
    group();
    as_filed("grouped twice");
}

}  // namespace
}  // namespace tesvani::server::test
