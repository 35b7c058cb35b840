/*
 * Sends requests to the album routes of a test server and compares the replies with rows read back
 * through the API and with counts taken straight from the database. Albums, images and members are
 * set up with fixture helpers, and raw SQL adds states that are awkward or impossible to reach
 * through the routes, such as a parent loop or a failing insert. Steps within a test build on the
 * rows left by earlier ones, so moving a step changes the counts expected after it. Several tables
 * of cases depend on their order for the same reason.
 */
#include "server/route/virtual_directories.h"

#include "server/route/api_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <map>
#include <string>
#include <vector>

namespace tesvani::server::route::virtual_directories {
namespace {

using nlohmann::json;

class AlbumsApi : public test::ApiServer {
protected:
    // The prefix is put in front of the targets used below, so "/1" means album 1. Requests to the
    // image routes have to spell out their full path instead.
    AlbumsApi() : ApiServer("/api/virtual_directories") {}

    // Keeps the order of the reply, which lets the ordering cases look at the first name.
    std::vector<std::string> names(std::string_view target) {
        std::vector<std::string> out;
        for (const auto& row : call_json("GET", target)) out.push_back(row.at("name"));
        return out;
    }
    json row(std::int32_t id) { return call_json("GET", fmt::format("/{}", id)); }
};

const json OK{{"message", "ok"}};

TEST_F(AlbumsApi, ListFiltersPagesAndOrders) {
    // The ids count up from 1, so a00 is album 1 and a03 is album 4; the requests for "/1" and
    // row(4) below rely on that. The geo album comes last as the 26th row.
    for (int i = 0; i < 25; ++i) album(fmt::format("a{:02}", i));
    const auto typed = album("geo one", 0, "geo");
    // Setting files to the id gives a03 the value 4 and a04 the value 5, which puts them on either
    // side of the group_size=5 case.
    sql("UPDATE virtual_directories SET files = id, features = '[1,2]', relational_table = 't', "
        "relational_id = 7 WHERE name IN ('a03', 'a04')");
    // Spreads the creation dates over nine days: album 4 gets 4 % 9 + 1 = 5, so 2024-01-05. Days
    // repeat among the 26 albums, so the date alone does not fix an order.
    sql("UPDATE virtual_directories SET created_at = '2024-01-0' || (id % 9 + 1) || 'T00:00:00Z'");
    EXPECT_EQ(call_json("PATCH", "/1"), OK);

    // An empty `first` means that the case checks the number of rows and leaves their order open.
    struct Case {
        std::string target;
        std::size_t rows;
        std::string first;
    };
    // Without a type the geo album is left out, so 26 rows list as 25, with the deleted a00 among
    // them. A limit of 0 falls back to 20 and -1 lifts the cap. Pages count from 0: with ten a
    // page, page 2 holds the last 5. A bare order_by=name sorts downwards, like -name. `search`
    // wins over `name`, and its underscore matches any one character: a_0 finds a00, a10 and a20.
    // relational_table has no effect without relational_id.
    const Case cases[] = {
        {"", 20, ""},
        {"?limit=0", 20, ""},
        {"?limit=20000", 25, ""},
        {"?limit=-1", 25, ""},
        {"?limit=10&page=2", 5, ""},
        {"?limit=10&page=3", 0, ""},
        {"?type=geo", 1, "geo one"},
        {"?deleted=true", 1, "a00"},
        {"?deleted=false&limit=100", 24, ""},
        {"?order_by=asc:name", 20, "a00"},
        {"?order_by=-name", 20, "a24"},
        {"?order_by=%2Bname", 20, "a00"},
        {"?order_by=name", 20, "a24"},
        {"?name=a1&limit=50", 10, ""},
        {"?name=a1&eq=true", 0, ""},
        {"?name=a12&eq=true", 1, "a12"},
        {"?search=a2&name=zzz&eq=true", 5, ""},
        {"?search=a_0", 3, ""},
        {"?relational_table=t", 20, ""},
        {"?relational_table=t&relational_id=7", 2, ""},
        {"?group_size=5", 1, "a04"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = names(c.target);
        EXPECT_EQ(got.size(), c.rows);
        // The check for an empty reply keeps front() from being called on an empty vector after a
        // wrong row count.
        if (!c.first.empty() && !got.empty()) {
            EXPECT_EQ(got.front(), c.first);
        }
    }
    // The list leaves features out even for a03 and a04, which have them; reading a single album
    // returns them.
    for (const auto& item : call_json("GET", "?limit=100")) EXPECT_TRUE(item.at("features").is_null());
    EXPECT_EQ(row(4).at("features"), json({1, 2}));
    // Pins the number of fields in a single album's reply, so adding or dropping a field has to
    // change this line.
    EXPECT_EQ(row(4).size(), 19u);
    // The count follows the list's rule for types: 26 rows, less the typed one, make 25, and the
    // deleted a00 is included until deleted=false takes it out.
    EXPECT_EQ(call("GET", "/count").body, "25");
    EXPECT_EQ(call("GET", "/count?deleted=false").body, "24");
    EXPECT_EQ(call("GET", fmt::format("/count?type=geo")).body, "1");
    (void)typed;

    // An unknown id is answered with 500 and a message naming the table and the id, not with 404.
    auto unknown = call("GET", "/777");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(json::parse(unknown.body).at("message"),
              "RecordNotFound Error: virtual_directories - 777资源不存在!");
}

TEST_F(AlbumsApi, CreateWithMatcherAndNames) {
    image("/p/trip/1.jpg", "h1");
    image("/p/trip/2.jpg", "h2");
    image("/p/tripod.jpg", "h3");
    image("/p/other.jpg", "h4");

    struct Case {
        const char* name;
        json body;
        std::optional<int> files;
        std::optional<std::string> cover;
    };
    // The pattern with stars needs a folder named trip and finds two photos; the bare word matches
    // anywhere in the path, so tripod.jpg makes it three. An empty matcher counts nothing and
    // keeps the files value of the request. A matcher that finds nothing leaves files null, not 0.
    const Case cases[] = {
        {"star pattern", {{"name", "x"}, {"parent_id", 0}, {"matcher", "*/trip/*"}}, 2,
         "/p/trip/1.jpg"},
        {"plain pattern", {{"name", "x"}, {"parent_id", 0}, {"matcher", "trip"}}, 3,
         "/p/trip/1.jpg"},
        {"empty pattern", {{"name", "x"}, {"parent_id", 0}, {"matcher", ""}, {"files", 9}}, 9,
         std::nullopt},
        {"no match", {{"name", "x"}, {"parent_id", 0}, {"matcher", "nothing"}}, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = call_json("POST", "", c.body.dump());
        auto stored = row(created.at("id"));
        EXPECT_EQ(stored.at("files").is_null() ? std::nullopt : std::optional<int>(stored.at("files")),
                  c.files);
        EXPECT_EQ(stored.at("cover").is_null() ? std::nullopt
                                               : std::optional<std::string>(stored.at("cover")),
                  c.cover);
    }

    const auto before = number("SELECT COUNT(*) FROM virtual_directories");
    // Names are trimmed, and those left blank are dropped, the ideographic space U+3000 counting
    // as blank. Four names thus make two albums, A and B, and the reply carries the id of the last
    // one. The blank share is stored as NULL, and `name` makes no album of its own.
    auto batch = call_json(
        "POST", "", json({{"name", "x"}, {"parent_id", 3}, {"share", "  "},
                          {"names", {" A ", "", "\u3000", "B"}}}).dump());
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories"), before + 2);
    EXPECT_EQ(row(batch.at("id")).at("name"), "B");
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE name = 'A' AND parent_id = 3 "
                     "AND share IS NULL"),
              1);

    // A names list that is present but has nothing usable in it is an error; the request does not
    // fall back to `name`.
    for (const auto& names : {json::array(), json({" ", "\u3000"})}) {
        auto empty = call("POST", "", json({{"name", "x"}, {"parent_id", 0}, {"names", names}}).dump());
        EXPECT_EQ(empty.status, 500);
        EXPECT_EQ(json::parse(empty.body), json({{"message", "names is empty"}, {"from", "server"}}));
    }
    // name and parent_id stay required even when names is given.
    EXPECT_EQ(call("POST", "", R"({"name":"x","names":["a"]})").status, 422);
    EXPECT_EQ(call("POST", "", R"({"parent_id":0,"names":["a"]})").status, 422);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories"), before + 2);
}

TEST_F(AlbumsApi, UpdateKeepsTheTreeACycleFreeTree) {
    const auto root = album("root");
    const auto child = album("child", root);
    const auto grandchild = album("grandchild", child);
    sql("UPDATE virtual_directories SET description = 'kept', share = 'key' WHERE id = ?", {root});

    // The three fields follow different rules: the name is stored with its spaces, a null
    // description leaves the old text alone, and a blank share clears the key.
    EXPECT_EQ(call_json("PUT", fmt::format("/{}", root),
                        R"({"name":"  spaced  ","parent_id":0,"description":null,"share":" "})"),
              OK);
    auto stored = row(root);
    EXPECT_EQ(stored.at("name"), "  spaced  ");
    EXPECT_EQ(stored.at("description"), "kept");
    EXPECT_TRUE(stored.at("share").is_null());
    EXPECT_FALSE(stored.at("updated_at").is_null());

    struct Case {
        const char* name;
        std::int32_t id;
        std::int32_t parent;
        int status;
    };
    // The order matters: the grandchild has to be refused as a parent while it still hangs below
    // root, because the later cases move it away. A parent that does not exist is accepted with
    // 200, while updating an album that does not exist gives 500.
    const Case cases[] = {
        {"own parent", root, root, 400},
        {"child as parent", root, child, 400},
        {"grandchild as parent", root, grandchild, 400},
        {"unknown parent", grandchild, 999, 200},
        {"sibling move", grandchild, root, 200},
        {"unknown album", 555, 0, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call("PUT", fmt::format("/{}", c.id),
                          json({{"name", "n"}, {"parent_id", c.parent}}).dump());
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    EXPECT_EQ(row(root).at("parent_id"), 0);
    EXPECT_EQ(row(root).at("name"), "  spaced  ") << "a refused move writes nothing";
    auto missing = call("PUT", "/555", R"({"name":"n","parent_id":0})");
    EXPECT_EQ(json::parse(missing.body).at("message"), "None of the records are updated");

    // PATCH puts an album in the trash and HEAD takes it out again, so here a HEAD request changes
    // data.
    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", child)), OK);
    EXPECT_FALSE(row(child).at("deleted_at").is_null());
    auto head = call("HEAD", fmt::format("/{}", child));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // The header gives the length of the body a GET would carry, {"message":"ok"}, which is 16
    // bytes, while the body itself stays empty.
    EXPECT_EQ(head.header("content-length").value_or(""), "16");
    EXPECT_TRUE(row(child).at("deleted_at").is_null());
    // Unlike PUT, putting an unknown album in the trash counts as success.
    EXPECT_EQ(call("PATCH", "/4242").status, 200);
}

TEST_F(AlbumsApi, RemovalsTakeSubTreesEvenThroughCycles) {
    const auto a = album("a");
    const auto b = album("b", a);
    const auto c = album("c", b);
    const auto other = album("other");
    // One member in each album, so the single member row left after the first removal must be the
    // one in `other`.
    for (auto id : {a, b, c, other}) member(id, fmt::format("/p/{}.jpg", id), "h");
    // Removing the top album takes b and c with it, two levels down, along with their members.
    EXPECT_EQ(call_json("DELETE", fmt::format("/{}", a)), OK);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files"), 1);

    // A loop stored by an older build still ends.
    const auto x = album("x");
    const auto y = album("y", x);
    // Written with SQL because PUT answers 400 to a parent that lies below the album itself. The
    // removal has to notice albums it has already met, or it would walk from x to y and back
    // without end.
    sql("UPDATE virtual_directories SET parent_id = ? WHERE id = ?", {y, x});
    member(y, "/p/y.jpg", "h");
    EXPECT_EQ(call_json("DELETE", fmt::format("/{}", x)), OK);
    EXPECT_EQ(members(y), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE id IN (?, ?)", {x, y}), 0);

    // Purge: a soft-deleted album takes its live children.
    const auto gone = album("gone");
    const auto live_child = album("live child", gone);
    member(live_child, "/p/l.jpg", "h");
    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", gone)), OK);
    // DELETE without an id empties the trash. The child's own deleted_at was not set by the PATCH
    // of its parent, yet it goes too, with its member.
    EXPECT_EQ(call_json("DELETE", ""), OK);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE id IN (?, ?)", {gone, live_child}), 0);
    EXPECT_EQ(members(live_child), 0);

    // By type: no descent.
    const auto typed = album("t", 0, "img_group");
    const auto below = album("below", typed);
    member(typed, "/p/t.jpg", "h");
    EXPECT_EQ(call_json("DELETE", "/remove/img_group"), OK);
    // A type that no album has is not an error.
    EXPECT_EQ(call_json("DELETE", "/remove/none"), OK);
    // The child is left as it was, so its parent_id now names an album that is gone.
    EXPECT_EQ(row(below).at("parent_id"), typed);
    EXPECT_EQ(members(typed), 0);

    // Emptying keeps the album and its image count.
    sql("UPDATE virtual_directories SET cover = 'c', files = 3, images = 2 WHERE id = ?", {other});
    // This GET changes data: it takes the members out and clears cover and files to null, but
    // leaves images at 2.
    EXPECT_EQ(call_json("GET", fmt::format("/clean/{}", other)), OK);
    auto emptied = row(other);
    EXPECT_TRUE(emptied.at("cover").is_null());
    EXPECT_TRUE(emptied.at("files").is_null());
    EXPECT_EQ(emptied.at("images"), 2);
    EXPECT_EQ(members(other), 0);
    // Rows can also be detached instead of deleted: one member row is expected under parent 0 by
    // now.
    EXPECT_EQ(members(0), 1);
}

TEST_F(AlbumsApi, RecountImageRemovalAndIndexTest) {
    const auto dir = album("d");
    const auto elsewhere = album("e");
    const auto img = image("/p/1.jpg", "H");
    // Same hash as the first image, but already in the trash; the album gets a member row for both
    // paths.
    image("/p/copy.jpg", "H", true);
    member(dir, "/p/1.jpg", "H");
    member(dir, "/p/copy.jpg", "H");
    member(elsewhere, "/p/1.jpg", "H");

    EXPECT_EQ(call_json("GET", "/is_image_indexed"), json({{"is_indexed", false}}));
    // GET on /files/ with an album id recounts it and stores files, images and cover in its row.
    EXPECT_EQ(call_json("GET", fmt::format("/files/{}", dir)), OK);
    // The copy in the trash is not listed, so not counted.
    EXPECT_EQ(row(dir).at("files"), 1);
    EXPECT_EQ(row(dir).at("images"), 1);
    // rfind with position 0 tests for a prefix, so the check does not depend on which photo
    // becomes the cover.
    EXPECT_EQ(row(dir).at("cover").get<std::string>().rfind("/p/", 0), 0u);

    // The image is named by its id, but both member rows of the album go, the one for the copy
    // included, as they share the hash H. The same photo in the other album stays.
    EXPECT_EQ(call_json("DELETE", fmt::format("/image/{}/{}", dir, img)), OK);
    EXPECT_EQ(members(dir), 0);
    EXPECT_EQ(members(elsewhere), 1);
    EXPECT_EQ(row(dir).at("files"), 1) << "no recount";
    EXPECT_EQ(call_json("GET", fmt::format("/files/{}", dir)), OK);
    // A recount of an album without members stores 0, whereas /clean leaves files null.
    EXPECT_EQ(row(dir).at("files"), 0);
    EXPECT_TRUE(row(dir).at("cover").is_null());
    EXPECT_EQ(call_json("GET", "/files/999"), OK);

    const auto typed = album("t", 0, "");
    // The album has an empty string as its type and is in the trash, and still turns the answer to
    // true. The two untyped albums above left it false.
    EXPECT_EQ(call_json("PATCH", fmt::format("/{}", typed)), OK);
    EXPECT_EQ(call_json("GET", "/is_image_indexed"), json({{"is_indexed", true}}));
}

// Removing one of two copies of a photo: each album keeps one member, for the copy that stays,
// also an album that held both copies.
TEST_F(AlbumsApi, RemovingOneCopyLeavesOneMemberForTheCopyThatStays) {
    const auto both = album("both");
    const auto one = album("one");
    const auto removed = image("/p/a.jpg", "H");
    image("/p/b.jpg", "H");
    // This album holds both paths, so pointing the row of a.jpg at b.jpg without looking for an
    // existing row would leave b.jpg in it twice.
    member(both, "/p/a.jpg", "H");
    member(both, "/p/b.jpg", "H");
    member(one, "/p/a.jpg", "H");
    // Goes to the image route by its full path, because the fixture's own calls are bound to the
    // album prefix.
    auto reply = test::request(server_->port(), "DELETE", fmt::format("/api/images/{}", removed), {}, {});
    ASSERT_EQ(reply.status, 200) << reply.body;
    for (const auto id : {both, one}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(members(id), 1);
        EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND path = '/p/b.jpg'", {id}), 1);
    }
}

// The albums page shows a live photo as an album's cover: a cover put in the trash gives way to a
// live member, or to none, and comes back with its restore.
TEST_F(AlbumsApi, ACoverInTheTrashIsNotListedAsTheCover) {
    const auto mixed = album("mixed");
    const auto trashed = album("trashed");
    const auto kept = album("kept");
    const auto cover = image("/p/cover.jpg", "C");
    image("/p/other.jpg", "O");
    image("/p/gone.jpg", "G");
    member(mixed, "/p/cover.jpg", "C");
    member(mixed, "/p/other.jpg", "O");
    member(trashed, "/p/gone.jpg", "G");
    member(kept, "/p/other.jpg", "O");
    // The covers are set by hand so that each album starts from a known one: `mixed` has another
    // live photo to fall back on, `trashed` has none, and `kept` should not change at all.
    sql("UPDATE virtual_directories SET cover = '/p/cover.jpg' WHERE id = ?", {mixed});
    sql("UPDATE virtual_directories SET cover = '/p/gone.jpg' WHERE id = ?", {trashed});
    sql("UPDATE virtual_directories SET cover = '/p/other.jpg' WHERE id = ?", {kept});
    const auto gone = static_cast<std::int32_t>(number("SELECT id FROM images WHERE path = '/p/gone.jpg'"));
    // PATCH on an image puts it in the trash, as it does for an album.
    for (const auto id : {cover, gone}) {
        auto reply = test::request(server_->port(), "PATCH", fmt::format("/api/images/{}", id), {}, {});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // Reads the covers through the list, as a page of albums would, with limit=-1 so that no album
    // is cut off.
    auto covers = [&] {
        std::map<std::string, json> out;
        for (const auto& row : call_json("GET", "?limit=-1")) out[row.at("name")] = row.at("cover");
        return out;
    };
    EXPECT_EQ(covers(), (std::map<std::string, json>{
                            {"mixed", "/p/other.jpg"}, {"trashed", nullptr}, {"kept", "/p/other.jpg"}}));
    auto restored = test::request(server_->port(), "HEAD", fmt::format("/api/images/{}", cover), {}, {});
    ASSERT_EQ(restored.status, 200);
    // The album's own choice has to survive the time in the trash: after the restore the cover is
    // cover.jpg again, not the other.jpg that stood in for it.
    EXPECT_EQ(covers().at("mixed"), "/p/cover.jpg");
}

TEST_F(AlbumsApi, MoveAndDuplicate) {
    const auto src = album("Trip");
    const auto dst = album("dst");
    image("/p/1.jpg", "h1");
    // Three members, 0.jpg to 2.jpg with hashes h0 to h2, but just 1.jpg has an image behind it.
    // That is why the target album later counts 1 file although it holds 3 members.
    for (int i = 0; i < 3; ++i) member(src, fmt::format("/p/{}.jpg", i), fmt::format("h{}", i), "geo");
    sql("UPDATE virtual_files SET deleted_at = '2024-03-01 00:00:00' WHERE path = '/p/2.jpg'");

    // A copy leaves the source complete and brings the member in the trash along with its deletion
    // mark.
    EXPECT_EQ(call_json("GET", fmt::format("/move/to?type=copy&src_id={}&dst_id={}", src, dst)), OK);
    EXPECT_EQ(members(src), 3);
    EXPECT_EQ(members(dst), 3);
    // The copies take the kind of the album they land in: in the user's album they are the user's.
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND deleted_at IS NOT "
                     "NULL AND type IS NULL",
                     {dst}),
              1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND type IS NOT NULL", {dst}), 0);
    // The copy recounts the target without a separate request.
    EXPECT_EQ(row(dst).at("files"), 1);

    // Moving into itself changes nothing; "Copy" moves.
    EXPECT_EQ(call_json("GET", fmt::format("/move/to?type=move&src_id={0}&dst_id={0}", src)), OK);
    EXPECT_EQ(members(src), 3);
    EXPECT_EQ(row(src).at("name"), "Trip");
    auto unknown = call("GET", fmt::format("/move/to?type=move&src_id={}&dst_id=999", src));
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(json::parse(unknown.body).at("message"), "parent not found");
    // A missing dst_id is refused as a malformed request with 400, while an id that names no album
    // gets as far as the lookup and gives 500.
    EXPECT_EQ(call("GET", fmt::format("/move/to?type=move&src_id={}", src)).status, 400);

    // Gives the source everything a duplicate might wrongly inherit: a share key, a password, a
    // deletion date and a parent.
    sql("UPDATE virtual_directories SET share = 'key', password = 'secret', "
        "deleted_at = '2024-03-01 00:00:00', parent_id = ? WHERE id = ?",
        {dst, src});
    // The suffix is the number of untyped albums with the source's name plus one. One album is
    // named Trip both times, so both duplicates are called Trip_2 and the names are not unique.
    EXPECT_EQ(call_json("GET", fmt::format("/duplicate/{}", src)), OK);
    EXPECT_EQ(call_json("GET", fmt::format("/duplicate/{}", src)), OK);
    auto copies = call_json("GET", "?name=Trip_2&eq=true&limit=10");
    ASSERT_EQ(copies.size(), 2u);
    const auto copy = copies.at(0);
    // The duplicate lands at the top level instead of next to its source, remembers the source in
    // its relational fields and drops share and password, but it stays in the trash like the
    // source.
    EXPECT_EQ(copy.at("parent_id"), 0);
    EXPECT_EQ(copy.at("relational_table"), "virtual_directories");
    EXPECT_EQ(copy.at("relational_id"), src);
    EXPECT_TRUE(copy.at("share").is_null());
    EXPECT_TRUE(copy.at("password").is_null());
    EXPECT_FALSE(copy.at("deleted_at").is_null());
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = ? AND type IS NULL",
                     {copy.at("id").get<std::int32_t>()}),
              3);
    EXPECT_EQ(call_json("GET", fmt::format("/duplicate/{}", copy.at("id").get<int>())), OK);
    // Two untyped albums are named Trip_2 now, so the next copy of one is Trip_2_3.
    EXPECT_EQ(names("?name=Trip_2_3&eq=true").size(), 1u);

    // A typed source counts no namesake, so its blank name stays blank and is replaced.
    const auto blank = album(" ", 0, "geo");
    EXPECT_EQ(call_json("GET", fmt::format("/duplicate/{}", blank)), OK);
    EXPECT_EQ(names("?search=%E6%96%B0%E5%BB%BA%E6%96%87%E4%BB%B6%E5%A4%B9%20&limit=5").size(), 1u);

    const auto big = album("big");
    // A recursive query writes 2500 members in one statement. They have no images behind them, so
    // the duplicate has to carry over plain member rows, and all of them.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
        "SELECT ?, 'm', '/m/' || i, 'x' || i, '2024-01-01T00:00:00Z' FROM n",
        {big});
    EXPECT_EQ(call_json("GET", fmt::format("/duplicate/{}", big)), OK);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files WHERE parent_id = "
                     "(SELECT id FROM virtual_directories WHERE name = 'big_2')"),
              2500);
    auto none = call("GET", "/duplicate/99999");
    EXPECT_EQ(json::parse(none.body).at("message"), "Folder not found");

    // Merge: the source row goes, its members stay behind.
    EXPECT_EQ(call_json("GET", fmt::format("/move/to?type=Copy&src_id={}&dst_id={}", src, dst)), OK);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE id = ?", {src}), 0);
    // The source's rows stay under an id that no longer has an album, and the target gets three
    // more beside the three copied earlier. Equal paths are not merged, hence 6.
    EXPECT_EQ(members(src), 3);
    EXPECT_EQ(members(dst), 6);
}

TEST_F(AlbumsApi, ScopeAndLabelAlbums) {
    // The path is trimmed before the lookup, so the second request finds the album made by the
    // first and returns the same id instead of making another.
    auto first = call_json("POST", "/zeroshot_folder", R"({"path":"  /photos/a  "})");
    EXPECT_EQ(first.at("message"), "ok");
    EXPECT_EQ(call_json("POST", "/zeroshot_folder", R"({"path":"/photos/a"})"), first);
    auto folder = row(first.at("id"));
    EXPECT_EQ(folder.at("type"), "zeroshot_folder");
    EXPECT_EQ(folder.at("auto"), false);
    EXPECT_EQ(json::parse(call("POST", "/zeroshot_folder", R"({"path":" "})").body).at("message"),
              "文件夹名称不能为空");

    const auto a = image("/p/a.jpg", "HA");
    image("/p/a_copy.jpg", "HA");
    const auto b = image("/p/b.jpg", "HB");
    const auto bare = image("/p/c.jpg", "HC");
    // HA and HB get features and HC gets none, which makes it the failing case further down. Just
    // HB has an embedding, so the semantic case can make one album.
    sql("UPDATE images SET features = '[0.5]' WHERE file_hash IN ('HA', 'HB')");
    sql("INSERT INTO embeddings (file_hash, vector) VALUES ('HB', '[1,2]')");

    struct Case {
        const char* name;
        json body;
        std::int64_t labels;
        const char* parent_type;
    };
    // Image a yields two labels, as its hash has two files, and b yields one, so both together
    // make 3. Existing labels are skipped within their scope: the global repeat adds none, but
    // folders F and G each get their own two. Scoped cases add a parent album on top, so the
    // folder case adds 2 + 1 = 3 rows.
    const Case cases[] = {
        {"global", {{"id", {a, b}}}, 3, nullptr},
        {"global again: all skipped", {{"id", {a, b}}, {"kind", 0}}, 0, nullptr},
        {"folder scope", {{"id", {a}}, {"kind", 1}, {"folder", "F"}}, 2, "img_group_folder"},
        {"kind 4 is folder scope", {{"id", {a}}, {"kind", 4}, {"folder", "G"}}, 2, "img_group_folder"},
        {"album scope", {{"id", {b}}, {"kind", 2}}, 1, "img_group_album"},
        {"semantic", {{"id", {a, b}}, {"is_semantic", true}}, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = number("SELECT COUNT(*) FROM virtual_directories");
        auto reply = call_json("POST", "/by_image_folder", c.body.dump());
        const auto added = number("SELECT COUNT(*) FROM virtual_directories") - before;
        EXPECT_EQ(added, c.labels + (c.parent_type ? 1 : 0));
        if (c.labels == 0) {
            // With nothing created there is no album to name, and the reply carries id 0.
            EXPECT_EQ(reply, json({{"message", "ok"}, {"id", 0}}));
        }
        if (c.parent_type) {
            // The count covers all parents of that type so far: one after folder F, two after
            // folder G, and one for the album scope.
            EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE type = ?",
                             {std::string(c.parent_type)}),
                      c.body.at("kind") == 2 ? 1 : (c.body.value("folder", "") == "F" ? 1 : 2));
        }
    }
    // Giving a folder name without a kind reaches the existing folder F, and the reply carries the
    // id of that parent.
    EXPECT_EQ(call_json("POST", "/by_image_folder", json({{"id", {a}}, {"folder", "F"}}).dump())
                  .at("id"),
              number("SELECT id FROM virtual_directories WHERE name = 'F'"));
    // The semantic album takes its features from the embedding of HB, not from the image's own
    // [0.5].
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories WHERE type = 'semantic' AND "
                     "features = '[1,2]'"),
              1);

    struct Failure {
        json body;
        int status;
        const char* message;
    };
    // An image without features is reported like one that does not exist. A null message means
    // that the case checks the status alone, as for the kind that is refused with 422.
    const Failure failures[] = {
        {{{"id", json::array()}}, 500, "图片ID不能为空"},
        {{{"id", {bare}}}, 500, "图片不存在"},
        {{{"id", {bare}}, {"is_semantic", true}}, 500, "图片不存在"},
        {{{"id", {a}}, {"folder", " "}}, 500, "文件夹名称不能为空"},
        {{{"id", {a}}, {"kind", 300}}, 422, nullptr},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.body.dump());
        auto reply = call("POST", "/by_image_folder", f.body.dump());
        EXPECT_EQ(reply.status, f.status);
        if (f.message) {
            EXPECT_EQ(json::parse(reply.body).at("message"), f.message);
        }
    }
}

TEST_F(AlbumsApi, AlbumFromImagesIsAllOrNothing) {
    const auto a = image("/p/a.jpg", "HA");
    const auto a2 = image("/p/a2.jpg", "HA");
    const auto gone = image("/p/g.jpg", "HG", true);
    // The list mixes two copies of one photo, a deleted image and an id without an image. files
    // stores the length of that list, 4, while images and the member rows come to 2.
    auto made = call_json("POST", "/create_with_id",
                          json({{"id", {a, a2, gone, 4242}}, {"name", "  named  "}}).dump());
    auto stored = row(made.at("id"));
    EXPECT_EQ(stored.at("name"), "named");
    EXPECT_EQ(stored.at("files"), 4);
    EXPECT_EQ(stored.at("images"), 2);
    EXPECT_EQ(stored.at("auto"), false);
    EXPECT_EQ(members(made.at("id")), 2);
    // When none of the ids is known, the request still succeeds and answers with id 0.
    EXPECT_EQ(call_json("POST", "/create_with_id", R"({"id":[4242],"name":"n"})"),
              json({{"message", "ok"}, {"id", 0}}));
    EXPECT_EQ(json::parse(call("POST", "/create_with_id", R"({"id":[1],"name":" "})").body)
                  .at("message"),
              "文件夹名称不能为空");

    // 450 more images push the album past the 400 members at which the trigger below starts to
    // refuse.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 450) "
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at) "
        "SELECT 'b', '/b/' || i, '/b', 1, 'image/jpeg', 'B' || i, '2024-01-01T00:00:00Z' FROM n");
    // Far more ids than SQLite by default accepts as bound parameters in one statement, so the
    // list cannot simply be bound id by id in a single query.
    json ids = json::array();
    for (int i = 1; i <= 300000; ++i) ids.push_back(i);
    const auto albums = number("SELECT COUNT(*) FROM virtual_directories");
    const auto before = number("SELECT COUNT(*) FROM virtual_files");
    // The third batch of members fails: nothing of the request stays.
    sql("CREATE TRIGGER third_batch BEFORE INSERT ON virtual_files WHEN "
        "(SELECT COUNT(*) FROM virtual_files WHERE parent_id = NEW.parent_id) >= 400 "
        "BEGIN SELECT RAISE(ABORT, 'third batch refused'); END");
    auto failed = call("POST", "/create_with_id", json({{"id", ids}, {"name", "big"}}).dump());
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_directories"), albums);
    EXPECT_EQ(number("SELECT COUNT(*) FROM virtual_files"), before);
    sql("DROP TRIGGER third_batch");
    // The same request passes once the trigger is gone. files is again the length of the list,
    // 300000, though just 452 members were made.
    auto big = call_json("POST", "/create_with_id", json({{"id", ids}, {"name", "big"}}).dump());
    EXPECT_EQ(members(big.at("id")), 452);
    EXPECT_EQ(row(big.at("id")).at("files"), 300000);
}

TEST_F(AlbumsApi, MalformedRequestsAreRefused) {
    struct Case {
        const char* method;
        const char* target;
        std::string body;
    };
    // 2147483648 is one more than a 32-bit signed id can hold. A key or query parameter given
    // twice is refused rather than one of the two being picked, and 200 nested brackets are
    // refused even in a field the route has no use for.
    const Case cases[] = {
        {"GET", "/abc", ""},
        {"GET", "/2147483648", ""},
        {"PUT", "/1", R"({"name":"a","parent_id":0,"name":"b"})"},
        {"PUT", "/1", R"({"name":1,"parent_id":0})"},
        {"PUT", "/1", ""},
        {"POST", "", "{"},
        {"POST", "", R"({"name":"a","parent_id":"0"})"},
        {"POST", "/create_with_id", R"({"id":[1,"2"],"name":"n"})"},
        {"POST", "/by_image_folder", R"({"id":[1],"extra":)" + std::string(200, '[') +
                                         std::string(200, ']') + "}"},
        {"POST", "", R"({"name":"a","parent_id":0,"features":)" + std::string(200, '[') +
                         std::string(200, ']') + "}"},
        {"GET", "?deleted=yes", ""},
        {"GET", "?page=1&page=2", ""},
        {"GET", "/move/to?type=copy&src_id=1&dst_id=x", ""},
        {"GET", "/move/to?type=copy&src_id=1&dst_id=2&dst_id=3", ""},
        {"DELETE", "/image/x/1", ""},
        {"GET", "/files/abc", ""},
    };
    for (const auto& c : cases) {
        // Cuts the body to 60 characters so that the deeply nested ones do not flood the trace.
        SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.target, c.body.substr(0, 60)));
        auto reply = call(c.method, c.target, c.body);
        // Any status from 400 to 499 will do; a 500 would mean that the bad input was handled as a
        // server error.
        EXPECT_GE(reply.status, 400);
        EXPECT_LT(reply.status, 500) << reply.body;
    }
}

TEST_F(AlbumsApi, SharePasswordStaysOutOfTheLog) {
    const auto id = album("shared");
    const std::string secret = "pw-5d1e-secret";
    // Capturing starts after the album exists and before the first request that carries the
    // password.
    testing::internal::CaptureStdout();
    const auto set = call("PUT", fmt::format("/{}", id),
                          json({{"name", "shared"}, {"parent_id", 0}, {"password", secret}}).dump());
    // Failing writes of the same body, and the key in a query string, log their errors only.
    const auto own_parent =
        call("PUT", fmt::format("/{}", id),
             json({{"name", "shared"}, {"parent_id", id}, {"password", secret}}).dump());
    const auto unknown = call("PUT", "/9999",
                              json({{"name", "s"}, {"parent_id", 0}, {"password", secret}}).dump());
    const auto queried = call("GET", fmt::format("/abc?password={}", secret));
    // The capture ends before the first expectation, so the messages of a failing check reach the
    // real output instead of the captured text.
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(own_parent.status, 400);
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(queried.status, 400);
    // Finding this message proves that the log was captured at all; with an empty log the search
    // for the password would pass without testing anything.
    EXPECT_NE(log.find("None of the records are updated"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(row(id).at("password"), secret) << "the owner's reply carries it";
}

}  // namespace
}  // namespace tesvani::server::route::virtual_directories
