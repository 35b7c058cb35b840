/*
 * Checks image records and the queries over them: conversion from JSON and to table rows, filters,
 * paging, dates, duplicates and face counts. Tests insert rows through one leased session, or
 * through plain SQL where a record could not express the value, then read them back and compare
 * names, paths or ids. Creation minutes set the expected order, since lists come newest first
 * unless a page asks otherwise. Several functions take either a session or the connection pool,
 * and both forms are exercised on the same database.
 */
#include "database/items/images.h"

#include "database/database.h"
#include "database/items/images_fixture.h"
#include "support/scoped_zone.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tesvani::database::items::images {
namespace {

using nlohmann::json;
using entity::images::Column;

// Fills six fields and leaves the rest unset. The path is split at its last slash:
// "/lib/a_b/cat.jpg" gives the folder "/lib/a_b" and the name "cat.jpg". The path needs a slash,
// as without one both folder and name would be the whole text.
Image record(const std::string& path, const std::string& hash) {
    Image image;
    image.name = path.substr(path.rfind('/') + 1);
    image.path = path;
    image.folder = path.substr(0, path.rfind('/'));
    image.size = 10;
    image.mime = "image/jpeg";
    image.file_hash = hash;
    return image;
}

// The lease is taken from db_ and held for the whole test, so lease_ must stay declared after db_;
// it is then also given back before the database goes away.
class ItemsImages : public testing::Test {
protected:
    Session& session() { return *lease_; }

    // Inserts through the record, with `created_at` `minute` minutes into 2024.
    std::int32_t insert(const Image& image, int minute = 0, bool deleted = false) {
        auto row = image.to_model();
        // The minute is padded to two digits and has to lie between 0 and 59, or the text is no
        // valid time and there is nothing to dereference.
        row.created_at = *entity::DateTime::parse_rfc3339(
            fmt::format("2024-01-01T00:{:02}:00Z", minute));
        if (deleted) row.deleted_at = entity::DateTime::now_utc();
        auto id = entity::images::insert(session(), row);
        EXPECT_TRUE(id) << (id ? "" : id.error().describe());
        // The ASSERT macros need a function returning void, so a failed insert is recorded by
        // EXPECT and the test goes on with id 0.
        return id ? *id : 0;
    }
    std::vector<std::string> paths(const std::vector<entity::images::Model>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.path);
        return out;
    }
    // As in insert, a failure is recorded and an empty Query returned, which filters nothing.
    static Query filter(std::vector<std::pair<std::string, std::string>> pairs) {
        auto q = Query::from_pairs(pairs);
        EXPECT_TRUE(q) << (q ? "" : q.error().describe());
        return q ? *q : Query{};
    }

    tesvani::test::TempDatabase db_;
    utils::Result<Lease> lease_ = db_.connection().acquire();
    test::LibraryRows rows_{db_.connection()};
};

TEST_F(ItemsImages, RecordWritesOnlyPresentFields) {
    const auto model = record("/l/a.jpg", "H").to_model();
    int set = 0;
    // Visits each column slot and counts those that are set; the 6 below are the fields record()
    // fills.
    entity::images::for_each_field([&set](Column, const auto& slot) { set += slot.is_set(); },
                                   model);
    EXPECT_EQ(set, 6);

    Image full = record("/l/b.jpg", "H");
    full.rating = 4;
    full.rgba_hash = "R";
    full.tags = "cat";
    const auto id = insert(full);
    auto row = entity::images::find_by_id(session(), id);
    ASSERT_TRUE(row && *row);
    Image back = Image::from_model(**row);
    // from_model does not carry these two over. Writing the record back must therefore leave their
    // columns alone, or each round trip would erase them.
    EXPECT_FALSE(back.rgba_hash);
    EXPECT_FALSE(back.tags);
    // An empty optional means "do not write", not "write null", so the stored rating of 4 survives
    // the update.
    back.rating.reset();
    back.description = "new";
    auto update = back.to_model();
    // The record does not supply the id, and the update needs it to find its row.
    update.id = id;
    ASSERT_TRUE(entity::images::update(session(), update));
    auto after = entity::images::find_by_id(session(), id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->rating, 4);
    EXPECT_EQ((*after)->rgba_hash, "R");
    EXPECT_EQ((*after)->tags, "cat");
    EXPECT_EQ((*after)->description, "new");
}

TEST_F(ItemsImages, RecordFromJsonBody) {
    const json base = {{"name", "a.jpg"}, {"path", "/l/a.jpg"}, {"folder", "/l"},
                       {"size", 3},       {"mime", "image/jpeg"}, {"file_hash", "H"}};
    struct Case {
        const char* name;
        json patch;
        bool ok;
    };
    const Case cases[] = {
        {"plain", json::object(), true},
        {"unknown key", {{"id", 5}}, true},
        {"flag", {{"duplicate_hash", true}}, true},
        {"null date", {{"date_time", nullptr}}, true},
        {"date", {{"date_time", "2024-05-01T10:00:00+08:00"}}, true},
        {"latitude text", {{"latitude", "12.5"}}, true},
        {"latitude number", {{"latitude", 12.5}}, true},
        {"bad date", {{"date_time", "yesterday"}}, false},
        {"rating text", {{"rating", "4"}}, false},
        {"no size", {{"size", nullptr}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json body = base;
        // A merge patch removes a key whose patch value is null, so the size case reaches
        // from_json as a body without that key.
        body.merge_patch(c.patch);
        if (c.patch.contains("size")) body.erase("size");
        auto image = Image::from_json(body);
        EXPECT_EQ(image.has_value(), c.ok);
        if (image && c.patch.contains("latitude")) {
            // Latitude is kept as text: the string "12.5" and the number 12.5 both end up as
            // "12.5".
            EXPECT_EQ(image->latitude->text, "12.5");
        }
    }
}

TEST_F(ItemsImages, FilterTable) {
    // Takes the image by value, so the change is made to a copy and a record can be adjusted
    // inside the insert call.
    auto with = [](Image image, auto&& change) {
        change(image);
        return image;
    };
    // The folders come in pairs that a pattern match would confuse: the underscore of a_b would
    // also match axb, and the percent sign of 100% would also match 100x. The filters have to take
    // both characters literally.
    insert(with(record("/lib/a_b/cat.jpg", "H1"), [](Image& i) {
        // A rating of 0 is a value, distinct from the absent rating of pig.jpg and hen.jpg, which
        // the "rating zero" case must not return.
        i.rating = 0;
        i.description = "Lake at dawn";
        i.date_time = *entity::DateTime::parse_rfc3339("2023-06-01T10:00:00Z");
    }), 1);
    insert(with(record("/lib/a_b/sub/dog.jpg", "H2"), [](Image& i) { i.rating = 3; }), 2);
    insert(with(record("/lib/axb/cow.jpg", "H3"), [](Image& i) {
        i.rating = 5;
        i.tags = "lake";
    }), 3);
    insert(record("/lib/100%/pig.jpg", "H4"), 4);
    insert(record("/lib/100x/hen.jpg", "H5"), 5);
    insert(record("/lib/gone.jpg", "H6"), 6, true);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<std::string> expected;  // newest first
    };
    // Search looks beyond the name: "lake" finds cat.jpg by its description, whatever the case of
    // letters, and cow.jpg by its tags. A search that is present but blank still sets the name
    // filter aside. An unknown range column drops the range instead of failing, and the parts of
    // num_field are alternatives, so rating 5 or rating 0 matches.
    const Case cases[] = {
        {"empty", {}, {"gone.jpg", "hen.jpg", "pig.jpg", "cow.jpg", "dog.jpg", "cat.jpg"}},
        {"name trimmed", {{"name", "  CAT "}}, {"cat.jpg"}},
        {"blank name", {{"name", "   "}, {"deleted", "false"}},
         {"hen.jpg", "pig.jpg", "cow.jpg", "dog.jpg", "cat.jpg"}},
        {"search wins over name", {{"name", "dog"}, {"search", "lake"}}, {"cow.jpg", "cat.jpg"}},
        {"blank search drops parts", {{"name", "dog"}, {"search", " "}, {"rating", "5"}},
         {"cow.jpg"}},
        {"folder with underscore", {{"path", "/lib/a_b"}}, {"cat.jpg"}},
        {"recursive", {{"path", "/lib/a_b/"}, {"recursive", "true"}}, {"dog.jpg", "cat.jpg"}},
        {"folder with percent", {{"path", "/lib/100%"}}, {"pig.jpg"}},
        {"rating zero", {{"rating", "0"}}, {"cat.jpg"}},
        {"hash padded", {{"hash", " H2 "}}, {"dog.jpg"}},
        {"deleted only", {{"deleted", "true"}}, {"gone.jpg"}},
        {"date range", {{"range_at", "date_time"}, {"begin", "2023-01-01T00:00:00Z"},
                        {"end", "2023-12-31T00:00:00Z"}}, {"cat.jpg"}},
        {"bad range column", {{"range_at", "date_time;"}, {"begin", "2023-01-01T00:00:00Z"},
                              {"deleted", "false"}},
         {"hen.jpg", "pig.jpg", "cow.jpg", "dog.jpg", "cat.jpg"}},
        {"numbers any", {{"num_field", "rating.ge.5,rating.eq.0"}}, {"cow.jpg", "cat.jpg"}},
        {"faces and color carried", {{"faces", "2"}, {"color", "red"}, {"rating", "3"}},
         {"dog.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Query q = filter(c.pairs);
        auto rows = Image::find_ext(q, {}, session());
        ASSERT_TRUE(rows) << rows.error().describe();
        std::vector<std::string> names;
        for (const auto& row : *rows) names.push_back(row.name);
        EXPECT_EQ(names, c.expected);
        // The count has to apply the same conditions as the list, or page totals would not fit the
        // rows.
        auto n = Image::count(q, session());
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST_F(ItemsImages, UnreadableFilters) {
    // These fail as a whole instead of being dropped: a rating that is no number, a flag other
    // than true or false, a key given twice, and a time without its clock part.
    for (const auto& pairs : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"rating", "four"}}, {{"deleted", "yes"}}, {{"name", "a"}, {"name", "b"}},
             {{"begin", "2023-01-01"}}}) {
        SCOPED_TRACE(pairs.front().first);
        EXPECT_FALSE(Query::from_pairs(pairs));
    }
}

TEST_F(ItemsImages, CompactTimesExpand) {
    struct Case {
        const char* text;
        bool end;
        std::int8_t offset;
        const char* expected;
    };
    // Missing parts are filled with zeros, or with the last value when end is set: "2024050112"
    // becomes 12:59:59 as an end. Text that already reaches the seconds is unaffected by end. The
    // offset is in whole hours and is only attached; the clock time is not shifted.
    const Case cases[] = {
        {"20240501", false, 8, "2024-05-01T00:00:00.000+08:00"},
        {"20240501", true, 8, "2024-05-01T23:59:59.000+08:00"},
        {"2024050112", true, 0, "2024-05-01T12:59:59.000+00:00"},
        {"202405011230", false, -5, "2024-05-01T12:30:00.000-05:00"},
        {"20240501123045", true, 10, "2024-05-01T12:30:45.000+10:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto text = i_to_time_utc(c.text, c.end, c.offset);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.expected);
    }
    // Seven characters, one fewer than a full date.
    auto short_text = i_to_time_utc("2024051", false, 0);
    ASSERT_FALSE(short_text);
    EXPECT_EQ(short_text.error().message(),
              "Input time string too short, expected at least 8 characters");
    // Long enough for a date, but the ninth digit is only half an hour field.
    EXPECT_FALSE(i_to_time_utc("202405011", false, 0));
}

TEST_F(ItemsImages, PagesLeaveFeaturesOut) {
    for (int i = 0; i < 25; ++i) {
        Image image = record("/l/" + std::to_string(i) + ".jpg", "H" + std::to_string(i));
        // Stored with every row, so the empty features below come from the list leaving the column
        // out.
        image.features = entity::Json{"[1,2]"};
        insert(image, i);
    }
    auto first = Image::find_ext({}, {}, session());
    ASSERT_TRUE(first);
    // A default page holds 20 rows, and the newest comes first, here the one made at minute 24.
    ASSERT_EQ(first->size(), 20u);
    EXPECT_EQ(first->front().path, "/l/24.jpg");
    EXPECT_FALSE(first->front().features);
    query::pagination::Pagination second;
    // Pages count from 0, so this is the second one, with the remaining 25 - 20 = 5 rows.
    second.page = 1;
    auto rest = Image::find_ext({}, second, session());
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 5u);
}

TEST_F(ItemsImages, PagesNeitherRepeatNorDropRowsOfEqualKeys) {
    // Equal creation times, a deleted row among them: every live row on exactly one page.
    std::vector<std::int32_t> live;
    for (int i = 0; i < 45; ++i) {
        // All 45 rows share minute 0 and the same size. The deleted ones are 4, 13, 22, 31 and 40,
        // which leaves 40 live rows: three pages of 12 and one of 4.
        const auto id = insert(record("/l/" + std::to_string(i) + ".jpg", "H"), 0, i % 9 == 4);
        if (i % 9 != 4) live.push_back(id);
    }
    // Creation time and size are equal throughout, so those orders need a further tie-break that
    // stays the same from one page query to the next.
    for (const char* order : {"created_at", "+created_at", "-name", "+size"}) {
        SCOPED_TRACE(order);
        std::vector<std::int32_t> seen;
        for (std::uint64_t p = 0; p < 4; ++p) {
            query::pagination::Pagination page;
            page.page = p;
            page.limit = 12;
            page.order_by = order;
            auto rows = Image::find_ext(filter({{"deleted", "false"}}), page, session());
            ASSERT_TRUE(rows) << rows.error().describe();
            EXPECT_EQ(rows->size(), p < 3 ? 12u : 4u);
            for (const auto& row : *rows) seen.push_back(row.id);
        }
        // live is in ascending id order, so after sorting, a repeated or dropped row shows up as a
        // difference.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, live);
    }
}

TEST_F(ItemsImages, DeepPagesOfAReadOnlyConnectionFollowEveryCommit) {
    // Deep pages on a read-only connection come from a kept order of the list; they must be the
    // pages the writable connection reads straight, also right after rows come and go.
    ASSERT_TRUE(db_.connection().execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
        "INSERT INTO images (name, path, folder, size, mime, file_hash, created_at, deleted_at) "
        "SELECT 'n' || (i % 97), '/d/' || i || '.jpg', '/d', i % 7, 'image/jpeg', 'H' || i, "
        "'2024-01-01T00:00:' || printf('%02d', i % 60) || 'Z', "
        "CASE WHEN i % 11 = 0 THEN '2024-02-02T00:00:00Z' END FROM n"));
    // A second connection to the same database, so the commits made below come from outside it.
    auto read_only = Connection::open(database::read_only_options(db_.url(false)));
    ASSERT_TRUE(read_only) << read_only.error().describe();
    auto reader = read_only->acquire();
    ASSERT_TRUE(reader);
    const auto ids = [](const utils::Result<std::vector<entity::images::Model>>& rows) {
        std::vector<std::int32_t> out;
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().describe());
        if (rows) {
            for (const auto& row : *rows) out.push_back(row.id);
        }
        return out;
    };
    const auto same_pages = [&](const char* step) {
        SCOPED_TRACE(step);
        for (const char* order : {"created_at", "+name", "-size"}) {
            for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                     {"deleted", "false"}, {"deleted", "true"}, {"", ""}}) {
                SCOPED_TRACE(fmt::format("{} {}={}", order, key, value));
                const Query q = key.empty() ? Query{} : filter({{key, value}});
                // With 20 rows a page, page 64 is the last full one of all 1300 rows and page 65
                // starts empty, then receives the 1301st row after the insert. Live rows end on
                // page 59, and page 100 lies past the end of each list.
                for (std::uint64_t p : {0, 50, 57, 64, 65, 100}) {
                    query::pagination::Pagination page;
                    page.page = p;
                    page.limit = 20;
                    page.order_by = order;
                    const auto kept = ids(Image::find_ext(q, page, *reader));
                    // The writable connection is the reference. Comparing ids in order catches
                    // rows that are misplaced as well as missing.
                    EXPECT_EQ(kept, ids(Image::find_ext(q, page, session()))) << "page " << p;
                    // Asked again, now from what the connection kept.
                    EXPECT_EQ(ids(Image::find_ext(q, page, *reader)), kept) << "page " << p;
                }
            }
        }
    };
    same_pages("as seeded");
    // Minute 30 is later than any seeded time, so by creation time this row goes to the front and
    // shifts each later page by one.
    insert(record("/d/new.jpg", "N"), 30);
    same_pages("after an insert");
    ASSERT_TRUE(db_.connection().execute("DELETE FROM images WHERE id % 13 = 0"));
    // Multiples of 22 are also multiples of 11, so these rows were deleted. Restoring them moves
    // rows from the deleted list to the live one without changing how many there are in total.
    ASSERT_TRUE(db_.connection().execute("UPDATE images SET deleted_at = NULL WHERE id % 22 = 0"));
    same_pages("after deletes and a restore");
}

TEST_F(ItemsImages, UnreadableStoredDatesReadAsAbsent) {
    Image dated = record("/l/a.jpg", "H1");
    dated.date_time = *entity::DateTime::parse_rfc3339("2023-06-01T10:00:00Z");
    insert(dated, 1);
    Image other = record("/l/b.jpg", "H2");
    other.date_time = *entity::DateTime::parse_rfc3339("2021-06-01T10:00:00Z");
    const auto bad = insert(other, 2);
    // Written with plain SQL, because the typed date fields cannot hold such text.
    ASSERT_TRUE(db_.connection().execute(
        "UPDATE images SET date_time = 'yesterday', deleted_at = '2024-99-99' WHERE id = ?", {bad}));

    auto rows = Image::find_ext({}, {}, session());
    ASSERT_TRUE(rows) << rows.error().describe();
    ASSERT_EQ(rows->size(), 2u);
    // One bad value must not fail the whole list: the row still comes, first as the newer one,
    // with both dates absent.
    EXPECT_EQ(rows->at(0).id, bad);
    EXPECT_FALSE(rows->at(0).date_time);
    EXPECT_FALSE(rows->at(0).deleted_at);
    EXPECT_TRUE(rows->at(1).date_time);

    std::vector<std::string> years;
    for (const auto& y : Image::find_years(session(), 0)) years.push_back(y.year);
    // The second image's 2021 was overwritten, so only the first one contributes a year.
    EXPECT_EQ(years, std::vector<std::string>{"2023"});
    auto days = Image::find_by_year(2023, session(), 0);
    ASSERT_TRUE(days);
    EXPECT_EQ(days->size(), 1u);
}

TEST_F(ItemsImages, PersonIdListAndDuplicates) {
    const auto a = insert(record("/l/b.jpg", "H1"), 1);
    insert(record("/l/a.jpg", "H1"), 2);
    insert(record("/l/c.jpg", "H1"), 3, true);
    const auto d = insert(record("/l/d.jpg", "H2"), 4, true);
    // Faces refer to a hash, not to a row, so person 7 is on each copy of H1 and on the deleted
    // d.jpg.
    rows_.face("/c/1", 7, "H1");
    rows_.face("/c/2", 7, "H2");

    // Even with an empty Query only live rows come back here, unlike in find_ext. The newer a.jpg
    // is first.
    EXPECT_EQ(paths(Image::find_by_person_id({}, {}, 7, session())),
              (std::vector<std::string>{"/l/a.jpg", "/l/b.jpg"}));
    // Asking for deleted rows does not bring c.jpg or d.jpg back either.
    EXPECT_TRUE(Image::find_by_person_id(filter({{"deleted", "true"}}), {}, 7, session()).empty());
    // The deleted d is skipped, and the id given twice yields one row.
    EXPECT_EQ(paths(Image::find_by_id_list({d, a, a}, session()).value()),
              std::vector<std::string>{"/l/b.jpg"});

    const auto dups = Image::duplicate(session());
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dups[0].file_hash, "H1");
    // The faces field carries the number of copies here: no row was given a face count, and H1 has
    // three rows including the deleted c.jpg. The path shown must still be that of a live copy.
    EXPECT_EQ(dups[0].faces, 3);
    EXPECT_NE(dups[0].path, "/l/c.jpg");

    // The pool overloads answer as the session ones.
    EXPECT_EQ(Image::duplicate(db_.connection()).size(), 1u);
    EXPECT_EQ(paths(Image::find_by_person_id({}, {}, 7, db_.connection())),
              (std::vector<std::string>{"/l/a.jpg", "/l/b.jpg"}));
    // An empty Value writes null, which restores the row, so the lookup by id now finds it.
    ASSERT_TRUE(
        Image::update_by({{Column::DeletedAt, Value()}}, {"id = ?", {d}}, db_.connection()));
    EXPECT_EQ(paths(Image::find_by_id_list({d}, db_.connection()).value()),
              std::vector<std::string>{"/l/d.jpg"});
    // Nothing to set and no condition counts as success.
    EXPECT_TRUE(Image::update_by({}, {}, session()));
}

// A photo's date is its own clock, as its text starts with it: the camera's offset (or the one the
// indexer found in the machine's zone) moves neither its year nor its day, in any zone, and a
// range over the date taken is one of clock times.
TEST_F(ItemsImages, YearsDaysAndRangesGoByThePhotosOwnClock) {
    const char* dates[] = {
        "1998-01-01T00:00:00-05:00",  // New Year's midnight in New York
        "2019-06-01T16:38:00+08:00",  // an afternoon in Shanghai
        "2019-06-01T23:59:59.5+02:00",
        "2019-06-02T00:30:00-04:00",
        "2019-06-01T17:00:00Z",        // stored before: the camera's clock marked as UTC
    };
    int n = 0;
    for (const char* date : dates) {
        Image image = record(fmt::format("/l/{}.jpg", n), fmt::format("H{}", n));
        image.date_time = *entity::DateTime::parse_rfc3339(date);
        insert(image, n++);
    }
    for (const char* zone : {"Asia/Shanghai", "America/New_York"}) {
        SCOPED_TRACE(zone);
        // Changes the zone for one round only; the answers have to be the same in both.
        tesvani::test::ScopedZone in(zone);
        std::vector<std::string> years;
        for (const auto& y : Image::find_years(session())) years.push_back(y.year);
        EXPECT_EQ(years, (std::vector<std::string>{"1998", "2019"}));
        auto days = Image::find_by_year(2019, session());
        ASSERT_TRUE(days);
        ASSERT_EQ(days->size(), 2u);
        EXPECT_EQ((*days)[0].date, "2019-06-01");
        // These are the photos of 16:38, 23:59:59.5 and 17:00. The second is already June 2 in
        // Shanghai, but its own clock says June 1.
        EXPECT_EQ((*days)[0].count, 3);
        EXPECT_EQ((*days)[1].date, "2019-06-02");
        EXPECT_EQ((*days)[1].count, 1);
        auto january = Image::find_by_year(1998, session());
        ASSERT_TRUE(january);
        ASSERT_EQ(january->size(), 1u);
        EXPECT_EQ((*january)[0].date, "1998-01-01");
        // The first of June as a browser in Tokyo asks for it.
        auto count = Image::count(filter({{"begin", "2019-06-01T00:00:00+09:00"},
                                          {"end", "2019-06-01T23:59:59.999+09:00"},
                                          {"range_at", "date_time"}}),
                                  session());
        ASSERT_TRUE(count);
        // The bounds' +09:00 is ignored like the photos' offsets. Compared as instants, the range
        // would end at 14:59:59.999 UTC and keep only the 16:38 photo, which is 08:38 UTC.
        EXPECT_EQ(*count, 3);
    }
}

TEST_F(ItemsImages, SimilarityOrderPutsLongerFeaturesFirst) {
    std::vector<entity::images::Model> rows(4);
    rows[0].path = "none-1";
    rows[1].path = "two";
    rows[1].features = entity::Json{"[1,2]"};
    rows[2].path = "none-2";
    rows[3].path = "three";
    rows[3].features = entity::Json{"[1,2,3]"};
    sort_by_features(rows);
    // Rows without features go last and keep their order, none-1 before none-2.
    EXPECT_EQ(paths(rows), (std::vector<std::string>{"three", "two", "none-1", "none-2"}));
}

TEST_F(ItemsImages, ProcessedFlagsCarryFaceCounts) {
    const auto a = rows_.image("/l/a.jpg", "H1");
    const auto b = rows_.image("/l/b.jpg", "H1");
    const auto c = rows_.image("/l/c.jpg", "H1", true);
    const auto d = rows_.image("/l/d.jpg", "H2");
    // Only one of the three rows with H1 gets a count; the update has to spread it to the others.
    ASSERT_TRUE(db_.connection().execute("UPDATE images SET faces = 2 WHERE id = ?", {b}));
    // An empty list is accepted without an error.
    ASSERT_TRUE(Image::update_processed({}, db_.connection()));
    ASSERT_TRUE(Image::update_processed_all(db_.connection()));
    auto faces = [&](std::int32_t id) {
        return rows_.value("SELECT faces FROM images WHERE id = ?", {id});
    };
    EXPECT_EQ(faces(a), Value(2));
    // The deleted copy receives the count as well.
    EXPECT_EQ(faces(c), Value(2));
    // No row with H2 has a count, so it stays null and is not turned into 0.
    EXPECT_TRUE(faces(d).is_null());
}

}  // namespace
}  // namespace tesvani::database::items::images
