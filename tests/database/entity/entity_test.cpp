/*
 * Runs the entity modules against a temporary SQLite database, checking that rows survive the trip
 * from ActiveModel through SQL to Model and JSON. Tests fill the slots of an ActiveModel, insert
 * it over a leased session, then read it back by id or decode a hand-written SELECT with from_row.
 * Column lists are compared with the real tables, so a schema change that misses the entity code
 * shows up here. Each test creates its own database, so ids and rows do not carry over between
 * tests.
 */
#include "database/entity/embeddings.h"
#include "database/entity/faces.h"
#include "database/entity/folders.h"
#include "database/entity/images.h"
#include "database/entity/kv.h"
#include "database/entity/persons.h"
#include "database/entity/tasks.h"
#include "database/entity/virtual_directories.h"
#include "database/entity/virtual_files.h"
#include "support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tesvani::database::entity {
namespace {

// Dereferences the parse result unchecked, so pass only text that parse_stored accepts.
DateTime at(const char* text) { return *DateTime::parse_stored(text); }

// Inserts through the entity, reads the row back by id and returns its JSON form.
template <typename Active, typename Insert, typename Find>
nlohmann::ordered_json round_trip(Session& session, const Active& row, Insert insert, Find find) {
    auto id = insert(session, row);
    EXPECT_TRUE(id) << id.error().describe();
    // The ASSERT macros need a void function, so failures are recorded with EXPECT and a null JSON
    // value is returned. The caller carries on and its own checks fail as well.
    if (!id) return nullptr;
    auto found = find(session, *id);
    // There are two layers to test: the outer one says whether the query ran, the inner one
    // whether a row with that id exists.
    EXPECT_TRUE(found && *found);
    if (!found || !*found) return nullptr;
    return **found;
}

// Lists the keys in order, each followed by a space and marked =null where the value is null. For
// example {"id":1,"type":null} gives "id type=null ", which is why the expected strings end in a
// space.
std::string keys_of(const nlohmann::ordered_json& object) {
    std::string out;
    for (const auto& [key, value] : object.items()) out += key + (value.is_null() ? "=null " : " ");
    return out;
}

TEST(Entity, ColumnOrderMatchesEveryTable) {
    test::TempDatabase db;
    struct Case {
        std::string_view table;
        std::vector<std::string_view> names;
    };
    const Case cases[] = {
        {images::Entity::TABLE, {images::COLUMN_NAMES.begin(), images::COLUMN_NAMES.end()}},
        {kv::Entity::TABLE, {kv::COLUMN_NAMES.begin(), kv::COLUMN_NAMES.end()}},
        {persons::Entity::TABLE, {persons::COLUMN_NAMES.begin(), persons::COLUMN_NAMES.end()}},
        {folders::Entity::TABLE, {folders::COLUMN_NAMES.begin(), folders::COLUMN_NAMES.end()}},
        {tasks::Entity::TABLE, {tasks::COLUMN_NAMES.begin(), tasks::COLUMN_NAMES.end()}},
        {embeddings::Entity::TABLE,
         {embeddings::COLUMN_NAMES.begin(), embeddings::COLUMN_NAMES.end()}},
        {virtual_files::Entity::TABLE,
         {virtual_files::COLUMN_NAMES.begin(), virtual_files::COLUMN_NAMES.end()}},
        {virtual_directories::Entity::TABLE,
         {virtual_directories::COLUMN_NAMES.begin(), virtual_directories::COLUMN_NAMES.end()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table));
        auto rows = db.connection().query("SELECT name FROM pragma_table_info(?) ORDER BY cid",
                                          {c.table});
        ASSERT_TRUE(rows);
        std::vector<std::string_view> table;
        for (const auto& row : *rows) table.push_back(*row.at(0).text());
        EXPECT_EQ(table, c.names);
    }
    // Faces keep face_hash before rgba_hash, unlike their table.
    EXPECT_EQ(faces::to_string(faces::Column::FaceHash), "face_hash");
    // The positions count from zero, so these are the seventh and eighth columns. Because of this
    // difference faces cannot join the cases above, and a new faces column is not checked against
    // the table here.
    EXPECT_EQ(faces::COLUMN_NAMES[6], "face_hash");
    EXPECT_EQ(faces::COLUMN_NAMES[7], "rgba_hash");
}

TEST(Entity, ImageWithRequiredFieldsOnlyWritesEveryKey) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    images::ActiveModel row;
    row.name = std::string("a.jpg");
    row.path = std::string("/p/a.jpg");
    row.folder = std::string("/p");
    row.size = 10;
    row.mime = std::string("image/jpeg");
    row.file_hash = std::string("ABCDEF0123456789");
    row.created_at = at("2024-05-01T10:20:30Z");
    auto json = round_trip(*lease, row, images::insert, images::find_by_id);
    // Unset optional columns must appear as null rather than be dropped, so the count stays at 32
    // although only seven slots were filled. A new column in images changes both this number and
    // the list below.
    EXPECT_EQ(json.size(), 32u);
    EXPECT_EQ(keys_of(json),
              "id name path folder size width=null height=null mime file_hash rgba_hash=null "
              "meta_hash=null date_time=null description=null rating=null keywords=null "
              "tags=null ocr=null exif=null extras=null thumbnail=null colors=null quality=null "
              "color_features=null features=null faces=null camera=null latitude=null "
              "longitude=null location=null created_at updated_at=null deleted_at=null ");
    // The id slot was left unset, so SQLite chose it; the first row of an empty table gets 1.
    EXPECT_EQ(json["id"], 1);
    EXPECT_EQ(json["created_at"], "2024-05-01T10:20:30Z");
}

TEST(Entity, ValueKindsKeepTheirJsonForm) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    images::ActiveModel row;
    row.name = std::string("a.jpg");
    row.path = std::string("/p/a.jpg");
    row.folder = std::string("/p");
    row.size = 10;
    row.mime = std::string("image/jpeg");
    row.file_hash = std::string("H");
    row.created_at = at("2024-05-01T10:20:30.250Z");
    row.date_time = at("2024-05-01T12:20:30+02:00");
    // A float has no exact 0.1. Widened to double it would print as 0.10000000149011612, so the
    // dump below proves that the JSON keeps the short float spelling.
    row.quality = 0.1f;
    row.latitude = *Decimal::parse("39.9042");
    row.longitude = *Decimal::parse("-116.4074");
    row.exif = Json{"{\"Make\":\"X\"}"};
    // The slot holds JSON text, quotes included. On output it is parsed, so the result is the
    // string just text and not a string with quotes inside it.
    row.extras = Json{"\"just text\""};
    row.features = Json{"[1,2.5]"};
    auto json = round_trip(*lease, row, images::insert, images::find_by_id);
    EXPECT_EQ(json["quality"].dump(), "0.1");
    EXPECT_EQ(json["latitude"], "39.9042");
    EXPECT_EQ(json["longitude"], "-116.4074");
    EXPECT_EQ(json["exif"], nlohmann::ordered_json::parse("{\"Make\":\"X\"}"));
    EXPECT_EQ(json["extras"], "just text");
    EXPECT_EQ(json["features"].dump(), "[1,2.5]");
    EXPECT_EQ(json["date_time"], "2024-05-01T12:20:30+02:00");
    EXPECT_EQ(json["created_at"], "2024-05-01T10:20:30.25Z");
    auto stored = lease->query_value("SELECT typeof(latitude) FROM images");
    ASSERT_TRUE(stored);
    // The decimal comes out in JSON as a string, yet the column holds a floating-point number, so
    // SQL can compare and sort it numerically.
    EXPECT_EQ(*(*stored)->text(), "real");
}

TEST(Entity, RowReaderRules) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    // Raw SQL goes round the insert functions, so the rows can hold forms the other tests do not
    // store: a date with a space and no offset, and a creation time given as an integer.
    ASSERT_TRUE(lease->execute_batch(
        "INSERT INTO folders (name, path, created_at) VALUES ('p', '/p', '2024-05-01 10:20:30');"
        "INSERT INTO kv (key, value, created_at) VALUES ('k', '\"abc\"', 1700000000);"));

    auto folder_row = lease->query_one("SELECT * FROM folders");
    ASSERT_TRUE(folder_row && *folder_row);
    auto folder = folders::from_row(**folder_row);
    ASSERT_TRUE(folder) << folder.error().describe();
    nlohmann::ordered_json folder_json = *folder;
    EXPECT_EQ(keys_of(folder_json),
              "id name type=null path images=null created_at updated_at=null deleted_at=null ");
    EXPECT_EQ(folder_json["created_at"], "2024-05-01T10:20:30Z");

    auto kv_row = lease->query_one("SELECT * FROM kv");
    ASSERT_TRUE(kv_row && *kv_row);
    auto entry = kv::from_row(**kv_row);
    ASSERT_TRUE(entry);
    EXPECT_EQ(nlohmann::ordered_json(*entry)["value"], "abc");
    // An integer in a date column is read as Unix seconds, so 1700000000 becomes 22:13:20 UTC on
    // 14 November 2023.
    EXPECT_EQ(entry->created_at.to_rfc3339(), "2023-11-14T22:13:20Z");

    // A select that leaves an optional column out still reads; a required one does not.
    auto partial = lease->query_one("SELECT id, name, path, created_at FROM folders");
    ASSERT_TRUE(partial && *partial);
    EXPECT_TRUE(folders::from_row(**partial));
    auto no_name = lease->query_one("SELECT id, path, created_at FROM folders");
    ASSERT_TRUE(no_name && *no_name);
    EXPECT_FALSE(folders::from_row(**no_name));

    // Here the column is present but null, unlike the select above that lacks it. The error has to
    // name the column, since the message is what tells a reader which field of the row was bad.
    auto null_name = lease->query_one("SELECT id, NULL AS name, path, created_at FROM folders");
    ASSERT_TRUE(null_name && *null_name);
    auto failed = folders::from_row(**null_name);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "A null value was encountered while decoding name");

    // Being optional excuses a column that is absent or null, not one of the wrong type: the text
    // x in images makes the whole row fail.
    auto wrong = lease->query_one("SELECT id, name, path, 'x' AS images, created_at FROM folders");
    ASSERT_TRUE(wrong && *wrong);
    EXPECT_FALSE(folders::from_row(**wrong));

    // select_list gives the columns names that start with f_, and from_row must be handed the same
    // prefix to find them. This keeps columns such as id and name apart when a select joins
    // several tables.
    auto joined = lease->query_one("SELECT " + folders::select_list("folders", "f_") +
                                   " FROM folders");
    ASSERT_TRUE(joined && *joined);
    auto prefixed = folders::from_row(**joined, "f_");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->path, "/p");
}

TEST(Entity, InsertUsesTableDefaultsAndGivenIds) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);

    embeddings::ActiveModel embedding;
    embedding.file_hash = std::string("H1");
    embedding.vector = Json{"[0.25,-1]"};
    auto embedding_id = embeddings::insert(*lease, embedding);
    ASSERT_TRUE(embedding_id);
    // The type slot was never set. SQLite applies a default only when the INSERT leaves the column
    // out, so an insert that wrote null for unset slots would break this.
    EXPECT_EQ(embeddings::find_by_id(*lease, *embedding_id).value()->type, "image");
    // The same row goes in a second time, still without an id, so the clash comes from its other
    // values. The SQLite message must reach the caller.
    auto duplicate = embeddings::insert(*lease, embedding);
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().message().find("UNIQUE constraint failed"), std::string::npos);

    tasks::ActiveModel task;
    task.id = 40;
    task.type = std::string("copy");
    task.content = Json{"{}"};
    task.created_at = DateTime::now_utc();
    auto task_id = tasks::insert(*lease, task);
    ASSERT_TRUE(task_id);
    // An id that is set is used as given instead of letting SQLite pick the next one.
    EXPECT_EQ(*task_id, 40);
    EXPECT_EQ(tasks::find_by_id(*lease, 40).value()->status, 0);

    faces::ActiveModel face;
    face.path = std::string("/c/f.webp");
    // This is the JSON text null, not an unset slot. It shows as null in the JSON form and yields
    // no vector, because it is not an array.
    face.features = Json{"null"};
    face.b_box = Json{"{\"x1\":1}"};
    face.file_hash = std::string("H1");
    face.face_hash = std::string("F1");
    face.rgba_hash = std::string("R1");
    face.created_at = DateTime::now_utc();
    auto face_id = faces::insert(*lease, face);
    ASSERT_TRUE(face_id);
    auto stored_face = faces::find_by_id(*lease, *face_id);
    ASSERT_TRUE(stored_face && *stored_face);
    EXPECT_EQ((*stored_face)->emotion, 0);
    EXPECT_FALSE(vector_row(**stored_face).vector);
    EXPECT_EQ(keys_of(nlohmann::ordered_json(**stored_face)),
              "id path person_id=null features=null b_box file_hash face_hash rgba_hash emotion "
              "created_at updated_at=null deleted_at=null ");

    virtual_files::ActiveModel member;
    member.parent_id = 1;
    member.name = std::string("a");
    member.path = std::string("/p/a");
    member.created_at = DateTime::now_utc();
    auto missing_hash = virtual_files::insert(*lease, member);
    // The missing required value is reported through the NOT NULL constraint of the table, so the
    // schema decides which columns must be filled.
    ASSERT_FALSE(missing_hash);
    EXPECT_NE(missing_hash.error().message().find("NOT NULL"), std::string::npos);
}

TEST(Entity, UpdateWritesOnlySetSlots) {
    test::TempDatabase db;
    auto lease = db.connection().acquire();
    ASSERT_TRUE(lease);
    virtual_directories::ActiveModel album;
    album.name = std::string("trip");
    album.parent_id = 0;
    album.description = std::string("summer");
    album.auto_ = true;
    album.created_at = DateTime::now_utc();
    auto id = virtual_directories::insert(*lease, album);
    ASSERT_TRUE(id);

    auto stored = virtual_directories::find_by_id(*lease, *id);
    ASSERT_TRUE(stored && *stored);
    // from_model fills the slots from the row but marks them Unchanged; assigning to a slot is
    // what makes update write it. So description and auto_ below keep their stored values.
    auto change = virtual_directories::ActiveModel::from_model(**stored);
    EXPECT_EQ(change.name.state(), ActiveValue<std::string>::State::Unchanged);
    change.name = std::string("holiday");
    // Assigning nullopt is a real change that writes null, which differs from leaving the slot
    // alone.
    change.share = std::nullopt;
    auto updated = virtual_directories::update(*lease, change);
    ASSERT_TRUE(updated) << updated.error().describe();
    EXPECT_EQ(updated->name, "holiday");
    EXPECT_EQ(updated->description, "summer");
    EXPECT_EQ(updated->auto_, true);
    // The member is called auto_ because auto is a C++ keyword; the JSON key has no underscore.
    EXPECT_EQ(nlohmann::ordered_json(*updated)["auto"], true);

    // An update that matches no row is an error, not a silent success. The table holds only the
    // album inserted above, so id 999 finds nothing.
    virtual_directories::ActiveModel absent;
    absent.id = 999;
    absent.name = std::string("x");
    auto none = virtual_directories::update(*lease, absent);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "None of the records are updated");

    persons::ActiveModel person;
    // Empty text is a value of its own: name must come back without the =null mark.
    person.name = std::string("");
    person.created_at = DateTime::now_utc();
    auto person_id = persons::insert(*lease, person);
    ASSERT_TRUE(person_id);
    nlohmann::ordered_json person_json = persons::find_by_id(*lease, *person_id).value().value();
    EXPECT_EQ(keys_of(person_json),
              "id name face=null faces=null images=null features=null description=null "
              "auto=null created_at updated_at=null deleted_at=null ");
}

}  // namespace
}  // namespace tesvani::database::entity
