/*
 * Checks what can be read from a shared album: its pages of images, their count, the album behind
 * a share key and which paths are members. SetUp() builds the album and page_ids() turns a page
 * into a short string of ids. Three of the reads accept a KeptReads, a store owned by the caller
 * that carries results over to later calls. The tests show that it gives the same pages as a fresh
 * read, that a commit on another connection outdates it, and that a connection which can write
 * leaves it empty.
 */
#include "database/items/shared_albums.h"

#include "database/database.h"
#include "database/items/library_fixture.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tesvani::database::items::shared_albums {
namespace {

// An album whose members share dates, listed in an order that is neither the images' ids nor
// their paths; plus a member twice, a member without an image, one in the trash and another
// album's member.
class ItemsSharedAlbums : public test::LibraryFixture {
protected:
    void SetUp() override {
        album_ = add_album("shared");
        const auto other = add_album("other");
        struct Seed {
            const char* path;
            const char* created_at;
            bool deleted;
        };
        // Ids 1..7 in this order.
        const Seed seeds[] = {
            {"/lib/c.jpg", "2024-02-01T00:00:00Z", false},
            {"/lib/a.jpg", "2024-02-01T00:00:00Z", false},
            {"/lib/e.jpg", "2024-01-01T00:00:00Z", false},
            {"/lib/b.jpg", "2024-03-01T00:00:00Z", false},
            {"/lib/d.jpg", "2024-02-01T00:00:00Z", true},
            {"/other/x.jpg", "2024-04-01T00:00:00Z", false},
            {"/lib/f.jpg", "2024-01-01T00:00:00Z", false},
        };
        for (const auto& seed : seeds) {
            const std::string path = seed.path;
            // The folder is /lib even for /other/x.jpg, so the folder cannot be what keeps that
            // image out of the shared album.
            run("INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, "
                "deleted_at) VALUES (?, ?, '/lib', 1, 'image/jpeg', ?, ?, ?)",
                {path.substr(path.rfind('/') + 1), path, "hash" + path, seed.created_at,
                 seed.deleted ? Value("2024-05-01T00:00:00Z") : Value()});
        }
        // Eight members lead to five listed images: a.jpg counts once, /gone.jpg has no image row
        // and d.jpg is soft-deleted.
        for (const char* path : {"/lib/f.jpg", "/lib/b.jpg", "/lib/a.jpg", "/gone.jpg",
                                 "/lib/e.jpg", "/lib/d.jpg", "/lib/a.jpg", "/lib/c.jpg"}) {
            member(album_, path);
        }
        member(other, "/other/x.jpg");
    }

    // The hash is built the same way as for the images in SetUp(), so a member and its image agree
    // in both path and hash.
    void member(std::int32_t album, const std::string& path) {
        run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
            "VALUES (?, 'm.jpg', ?, ?, '2024-01-01T00:00:00Z')",
            {album, path, "hash" + path});
    }

    // A pool of read-only connections on the library, as the side servers open.
    Connection readers() {
        auto pool = Connection::open(read_only_options(db_.url(false)));
        EXPECT_TRUE(pool) << (pool ? "" : pool.error().describe());
        return std::move(*pool);
    }

    // The ids of one page, joined by ","; read through `pool` and `kept` when given.
    std::string page_ids(std::string_view query_text, const Connection* pool = nullptr,
                         KeptReads* kept = nullptr) {
        // The filter and the page are read from the same pairs, so one query string can combine
        // name=.jpg with limit=3.
        const auto query_pairs = pairs(query_text);
        auto filter = images::Query::from_pairs(query_pairs);
        auto page = query::pagination::Pagination::from_query(query_pairs);
        EXPECT_TRUE(filter && page);
        // The failure is recorded before the empty string is returned, so a case that expects an
        // empty page cannot pass because of an error.
        if (!filter || !page) return "";
        // Without a pool the lease comes from conn(), which can write; the test that expects
        // nothing to be kept relies on this.
        auto lease = (pool != nullptr ? *pool : conn()).acquire();
        EXPECT_TRUE(lease);
        if (!lease) return "";
        auto rows = images_page(*lease, album_, *filter, *page, kept);
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().describe());
        if (!rows) return "";
        std::string out;
        for (const auto& row : *rows) out += (out.empty() ? "" : ",") + std::to_string(row.id);
        return out;
    }

    std::int32_t album_ = 0;
};

TEST_F(ItemsSharedAlbums, PagesOrderByTheImagesColumnWithEqualKeysByPath) {
    // Pages count from 0: limit=2 gives 4,2 then 1,3 then 7. A limit of -1 puts everything on page
    // 0 and leaves page 1 empty. A bare column sorts descending, while "asc:" or a leading plus
    // (%2B) sorts ascending, and an unknown column falls back to newest first. Images with equal
    // dates follow their path upwards in both directions, as 2,1 and 3,7 show.
    struct Case {
        const char* query;
        const char* ids;
    };
    // Newest first: b (id 4); then a, c (2, 1) on one date; then e, f (3, 7). d (5) is in the
    // trash, which the share page never lists, whatever the query asks.
    const Case cases[] = {
        {"", "4,2,1,3,7"},
        {"limit=2", "4,2"},
        {"limit=2&page=1", "1,3"},
        {"limit=2&page=2", "7"},
        {"limit=4&page=1", "7"},
        {"limit=2&page=3", ""},
        {"limit=-1", "4,2,1,3,7"},
        {"limit=-1&page=1", ""},
        {"order_by=asc:created_at", "3,7,2,1,4"},
        {"order_by=%2Bcreated_at&limit=3&page=1", "1,4"},
        {"order_by=name", "7,3,1,4,2"},
        {"order_by=id&limit=3", "7,4,3"},
        {"order_by=no_such_column", "4,2,1,3,7"},
        {"name=.jpg&limit=3&page=1", "3,7"},
        {"name=a", "2"},
        {"deleted=false", "4,2,1,3,7"},
        {"deleted=true", ""},
        {"path=/lib&order_by=asc:id", "1,2,3,4,7"},
    };
    // Read afresh; then kept on a read-only connection, once reading the order and once
    // reusing it.
    auto pool = readers();
    // One store serves all the cases, so an order kept for one query must not answer another that
    // sorts or filters differently.
    KeptReads kept;
    for (const char* way : {"read", "kept", "reused"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", way, c.query));
            EXPECT_EQ(std::string_view(way) == "read" ? page_ids(c.query)
                                                      : page_ids(c.query, &pool, &kept),
                      c.ids);
        }
    }
    // Without this check the test would also pass if nothing were ever kept.
    EXPECT_GT(kept.orders.size(), 0U);
}

TEST_F(ItemsSharedAlbums, KeptReadsGoWithTheNextCommit) {
    auto pool = readers();
    KeptReads kept;
    EXPECT_EQ(page_ids("limit=2", &pool, &kept), "4,2");
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    // A share key that matches nothing gives an empty value, not an error. The same key is found
    // after the commit below, so a kept miss must not outlive it.
    auto album = find_shared(*lease, "k", &kept);
    ASSERT_TRUE(album);
    EXPECT_EQ(*album, std::nullopt);
    auto members = members_among(*lease, album_, {"/lib/b.jpg", "/lib/x.jpg"}, &kept);
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, std::vector<std::string>{"/lib/b.jpg"});

    // Each of these three writes outdates one of the reads above: the order, the album and the
    // members. Image 7 moves from the last place to the first, so the page changes from 4,2 to
    // 7,4.
    run("UPDATE images SET created_at = '2025-01-01T00:00:00Z' WHERE id = 7");
    run("UPDATE virtual_directories SET share = 'k', password = 'new' WHERE id = ?", {album_});
    run("INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
        "VALUES (?, 'x.jpg', '/lib/x.jpg', 'x', '2024-01-01T00:00:00Z')",
        {album_});
    EXPECT_EQ(page_ids("limit=2", &pool, &kept), "7,4");
    album = find_shared(*lease, "k", &kept);
    ASSERT_TRUE(album && *album);
    EXPECT_EQ((*album)->password, "new");
    members = members_among(*lease, album_, {"/lib/b.jpg", "/lib/x.jpg"}, &kept);
    ASSERT_TRUE(members);
    // /lib/x.jpg has no image row and still counts, so being a member does not depend on an image.
    EXPECT_EQ(members->size(), 2U);
}

TEST_F(ItemsSharedAlbums, NothingIsKeptOnAConnectionThatWrites) {
    // The store is handed to all three reads, and each must still succeed while leaving it
    // untouched.
    KeptReads kept;
    EXPECT_EQ(page_ids("limit=2", nullptr, &kept), "4,2");
    auto lease = conn().acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(find_shared(*lease, "k", &kept));
    ASSERT_TRUE(members_among(*lease, album_, {"/lib/a.jpg"}, &kept));
    EXPECT_EQ(kept.orders.size() + kept.albums.size() + kept.members.size(), 0U);
}

TEST_F(ItemsSharedAlbums, PageRowsAreTheWholeRowsOfTheCount) {
    auto lease = conn().acquire();
    ASSERT_TRUE(lease);
    auto count = images_count(*lease, album_, {});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 5);
    auto all = images_all(*lease, album_, {});
    ASSERT_TRUE(all);
    auto page = images_page(*lease, album_, {}, {});
    ASSERT_TRUE(page);
    // The loop below shows that each row of the page is also in the full list; equal sizes are
    // needed to show that none is left out.
    ASSERT_EQ(page->size(), all->size());
    for (const auto& row : *page) {
        SCOPED_TRACE(row.id);
        // Rows are paired by id because the two lists need not come in the same order.
        const auto same = std::find_if(all->begin(), all->end(),
                                       [&](const auto& other) { return other.id == row.id; });
        ASSERT_NE(same, all->end());
        // Comparing the JSON forms covers each field that to_json() writes, and ordered_json makes
        // the order of the keys count as well.
        nlohmann::ordered_json from_page;
        nlohmann::ordered_json from_all;
        entity::images::to_json(from_page, row);
        entity::images::to_json(from_all, *same);
        EXPECT_EQ(from_page, from_all);
        // Two rows that both lacked the path would compare equal above, so its presence is checked
        // on its own.
        EXPECT_EQ(from_page["path"], row.path);
    }
}

}  // namespace
}  // namespace tesvani::database::items::shared_albums
