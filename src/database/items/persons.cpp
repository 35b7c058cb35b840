/*
 * Manages persons and the faces that point at them through faces.person_id: creating, matching,
 * recounting, merging, listing and deleting. A lookup by features scores kept vectors first, falls
 * back to reading the table when those give no answer, and ends with a list of matching unassigned
 * faces. The faces and images columns are stored counts, so a change of person_id leaves them as
 * they were until a recount function runs; move_to does that for the person that receives the
 * faces. Steps that must succeed together, such as a merge or an album with its members, share one
 * transaction.
 */
#include "database/items/persons.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/entity/features.h"
#include "database/items/json_fields.h"
#include "database/items/text.h"
#include "database/read_cache.h"
#include "database/records.h"
#include "vector/image_embedding_cosine.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tesvani::database::items::persons {

namespace {

// Upper bound on the ids bound into one IN list, since a database limits the parameters of a
// statement. remove_ids uses it for its deletes too.
constexpr std::size_t RECOUNT_CHUNK = 200;
// An inclusive lower bound: a score equal to it still matches. Both person searches and the list
// of unassigned faces use it, so they agree on what a match is.
constexpr float MATCH_THRESHOLD = 0.6f;

// Both counts of a person come from the faces that name it: the faces themselves and the image
// rows that carry their content hashes (each image row once, soft-deleted rows included).
constexpr std::string_view RECOUNT =
    "UPDATE persons SET "
    "faces = (SELECT COUNT(*) FROM faces WHERE faces.person_id = persons.id), "
    "images = (SELECT COUNT(*) FROM images WHERE images.file_hash IN "
    "(SELECT faces.file_hash FROM faces WHERE faces.person_id = persons.id))";

// A count of 3 gives "?, ?, ?". A count of 0 gives empty text, which the callers avoid: insert
// binds at least two values and the chunk loops never form an empty chunk.
std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

}  // namespace

utils::Result<Person> Person::from_json(const nlohmann::json& body) {
    Person person;
    json_fields::Reader reader(body);
    reader.required("name", person.name);
    reader.optional("face", person.face);
    reader.optional("faces", person.faces);
    reader.optional("images", person.images);
    reader.optional("features", person.features);
    reader.optional("description", person.description);
    // The member is auto_ because auto is a C++ keyword; the JSON key and the column are both
    // auto.
    reader.optional("auto", person.auto_);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return person;
}

// Absent fields are skipped and not written as zero or empty text, which matches the way insert
// picks its columns.
entity::persons::ActiveModel Person::to_model() const {
    entity::persons::ActiveModel row;
    row.name = name;
    if (face) row.face = *face;
    if (faces) row.faces = *faces;
    if (images) row.images = *images;
    if (features) row.features = *features;
    if (description) row.description = *description;
    if (auto_) row.auto_ = *auto_;
    return row;
}

namespace {

// The best person read row by row, or none when no person matches.
utils::Result<std::optional<entity::persons::Model>> find_person(const std::vector<float>& features,
                                                                 Session& session) {
    auto persons = session.query(fmt::format("SELECT {} FROM persons", entity::persons::select_list()));
    if (!persons) return std::move(persons).error().context("read persons");
    // Starting at the threshold folds "good enough" and "best so far" into one test. Scores of
    // 0.55, 0.7 and 0.65 leave the second person as candidate: the first is below 0.6, and the
    // third is below the 0.7 reached by then.
    float best = MATCH_THRESHOLD;
    std::optional<entity::persons::Model> candidate;
    for (const auto& row : *persons) {
        auto person = entity::persons::from_row(row);
        if (!person) return std::move(person).error().context("read persons");
        const auto vector = entity::persons::features(*person);
        // A person without a usable vector cannot be scored; it is passed over and does not fail
        // the lookup.
        if (!vector) continue;
        const float score = vector::image_embedding::cosine_similarity(features, *vector);
        // Ties go to the person read later; a NaN never passes.
        if (score >= best) {
            best = score;
            candidate = std::move(*person);
        }
    }
    // A lookup only reads: the counts of the matched person stay as stored.
    return candidate;
}

// No person matches: an unsaved row listing the unassigned faces that do.
utils::Result<entity::persons::Model> unassigned_faces(const std::vector<float>& features,
                                                       Session& session) {
    // Both NULL and 0 count as "no person" here, so a face stored with either is offered.
    auto faces = session.query(
        "SELECT id, features FROM faces WHERE person_id IS NULL OR person_id = 0");
    if (!faces) return std::move(faces).error().context("read faces without a person");
    nlohmann::json matched = nlohmann::json::array();
    for (const auto& row : *faces) {
        const std::string* text = row.at(1).text();
        if (text == nullptr) continue;
        const auto vector = entity::decode_features(entity::Json{*text});
        if (vector && vector::image_embedding::cosine_similarity(features, *vector) >= MATCH_THRESHOLD) {
            matched.push_back(row.at(0).integer().value_or(0));
        }
    }
    // In this row features holds face ids, for instance [4,9], and must not be decoded as a
    // vector. When no face matches it is an empty array, and the call still succeeds.
    entity::persons::Model found;
    found.features = entity::Json::of(matched);
    found.created_at = entity::DateTime::now_utc();
    return found;
}

// The text is both the statement that read_person_vectors runs and part of the key under which
// find_kept keeps the result. The column order matters as well: the reader takes the id from
// position 0 and the vector from position 1.
constexpr std::string_view PERSON_VECTORS = "SELECT id, features FROM persons";

// The persons' feature vectors, decoded, in the order the table is read; persons without a
// readable vector are left out.
struct PersonVectors {
    // The three lists run in parallel: index i is the same person in each, so an entry must be
    // added to all of them or to none.
    std::vector<std::int32_t> ids;
    std::vector<std::vector<float>> vectors;
    // Each vector's sum of squares, summed as the similarity sums it.
    std::vector<double> squares;
};

// Decoding 500 stored vectors took most of a lookup's time; they are kept per read-only
// connection until anything is committed.
ReadCache<PersonVectors>& kept_person_vectors() {
    // Built on the first call and shared by the whole process, which is why find_kept looks
    // entries up by content version and not by statement alone.
    static ReadCache<PersonVectors> kept(16);
    return kept;
}

utils::Result<std::shared_ptr<const PersonVectors>> read_person_vectors(Session& session) {
    auto out = std::make_shared<PersonVectors>();
    auto walked = session.for_each(PERSON_VECTORS, {}, [&](const Row& row) -> utils::Result<void> {
        const std::string* text = row.at(1).text();
        const auto id = row.at(0).integer();
        // Returning before any list has grown keeps the three lists equally long; a row without an
        // integer id or text is left out without ending in an error.
        if (text == nullptr || !id) return utils::ok();
        auto vector = entity::decode_features(entity::Json{*text});
        if (!vector) return utils::ok();
        out->ids.push_back(static_cast<std::int32_t>(*id));
        // The sum has to be taken before the next push moves the vector's contents away.
        out->squares.push_back(vector::image_embedding::squares_sum(*vector));
        out->vectors.push_back(std::move(*vector));
        return utils::ok();
    });
    if (!walked) return std::move(walked).error().context("read persons");
    return std::shared_ptr<const PersonVectors>(std::move(out));
}

// The best person through the kept vectors, read whole by id; none when the connection keeps
// nothing (a writable one) or the database changed meanwhile, an empty model when no person
// matches.
utils::Result<std::optional<std::optional<entity::persons::Model>>> find_kept(
    const std::vector<float>& features, Session& session) {
    using Found = std::optional<std::optional<entity::persons::Model>>;
    auto version = session.content_version();
    if (!version) return std::move(version).error();
    // An outer none makes find_features fall back to find_person. An inner none is a firm "no
    // person matches" and spares that second scan, so the two must not be confused.
    if (!*version) return Found();
    auto& cache = kept_person_vectors();
    auto kept = cache.find(**version, PERSON_VECTORS, {});
    if (!kept) {
        auto read = read_person_vectors(session);
        if (!read) return std::move(read).error();
        kept = std::move(*read);
        // The entry is filed under the version read at the start, so a later lookup on the same
        // version skips the reading and decoding.
        cache.keep(**version, std::string(PERSON_VECTORS), {}, kept);
    }
    float best = MATCH_THRESHOLD;
    std::optional<std::int32_t> best_id;
    // Summed once for the whole loop, as the query vector is the same for each person.
    const double query_squares = vector::image_embedding::squares_sum(features);
    for (std::size_t i = 0; i < kept->ids.size(); ++i) {
        // The shortcut applies only to vectors of equal length. Other pairs go to
        // cosine_similarity and so score exactly as they would in find_person.
        const auto& stored = kept->vectors[i];
        // The same bits as the whole similarity, without summing the stored squares again.
        const float score =
            stored.size() == features.size()
                ? vector::image_embedding::cosine_from_sums(
                      vector::image_embedding::dot_sum(features, stored), query_squares,
                      kept->squares[i])
                : vector::image_embedding::cosine_similarity(features, stored);
        // Ties go to the person read later; a NaN never passes.
        if (score >= best) {
            best = score;
            best_id = kept->ids[i];
        }
    }
    std::optional<entity::persons::Model> person;
    if (best_id) {
        // The kept data holds only ids and vectors, so the winner's full row is read now. If that
        // row is gone, the kept vectors no longer fit the table and the outer none sends the
        // caller to the full scan.
        auto row = entity::persons::find_by_id(session, *best_id);
        if (!row) return std::move(row).error().context("read persons");
        if (!*row) return Found();
        person = std::move(**row);
    }
    // The vectors and the row must come from the same state of the database.
    auto after = session.content_version();
    if (!after) return std::move(after).error();
    // This applies without a match too: a person committed since the first version check could be
    // the one that is looked for.
    if (*after != *version) return Found();
    return Found(std::move(person));
}

}  // namespace

utils::Result<entity::persons::Model> Person::find_features(const std::vector<float>& features,
                                                            Session& session) {
    auto kept = find_kept(features, session);
    if (!kept) return std::move(kept).error();
    // Three outcomes are told apart from here on: a person was found and is moved out, the kept
    // vectors gave no answer and the table is scanned, or no person matches and only the
    // unassigned faces remain.
    if (*kept && **kept) return std::move(***kept);
    if (!*kept) {
        // The block is entered on a failure as well as on a match, and the first line inside
        // separates them. A scan without a match falls through to the unassigned faces.
        if (auto found = find_person(features, session); !found || *found) {
            if (!found) return std::move(found).error();
            return std::move(**found);
        }
    }
    return unassigned_faces(features, session);
}

utils::Result<entity::persons::Model> Person::find_features(const std::vector<float>& features,
                                                            const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context("find a person by face features");
    return find_features(features, *lease);
}

utils::Result<std::int32_t> Person::insert(const Person& person, Session& transaction) {
    // Only the columns the record carries; the others keep their defaults.
    std::string columns = "name";
    // columns and params grow only in step, here and in add, so the nth column always meets the
    // nth placeholder. A record with just a name and a face gives "name, face, created_at" and
    // three placeholders. Only the column names go into the SQL text; the values are bound.
    Params params{person.name};
    const auto add = [&](std::string_view column, Value value) {
        columns += fmt::format(", {}", column);
        params.push_back(std::move(value));
    };
    if (person.face) add("face", *person.face);
    if (person.faces) add("faces", *person.faces);
    if (person.images) add("images", *person.images);
    if (person.features) add("features", person.features->text);
    if (person.description) add("description", *person.description);
    // Stored as 1 or 0, the form that MACHINE_ONLY compares with.
    if (person.auto_) add("auto", *person.auto_ ? 1 : 0);
    add("created_at", entity::DateTime::now_utc().to_rfc3339());
    auto inserted = transaction.execute(
        fmt::format("INSERT INTO persons ({}) VALUES ({})", columns, placeholders(params.size())),
        params);
    if (!inserted) return std::move(inserted).error().context("create person");
    // The row id belongs to the connection's latest insert, so it must be read before anything
    // else is inserted through this session.
    return static_cast<std::int32_t>(transaction.last_insert_rowid());
}

utils::Result<void> Person::update_stats(Session& session, std::int32_t id) {
    // RECOUNT has no WHERE of its own, so each caller sets the reach: one id here, a list in
    // update_stats_of, the whole table in update_all_stats. An id that names no person changes no
    // row and still succeeds.
    auto updated = session.execute(fmt::format("{} WHERE id = ?", RECOUNT), {id});
    if (!updated) return std::move(updated).error().context(fmt::format("recount person {}", id));
    return utils::ok();
}

utils::Result<void> update_stats_of(Session& session, const std::vector<std::int32_t>& ids) {
    std::vector<std::int32_t> unique = ids;
    // std::unique drops only equal neighbours, so the sort has to come first: 7, 3, 7 becomes 3, 7
    // and each person is recounted once.
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    // 450 ids run as chunks of 200, 200 and 50, and an empty list runs no statement at all. The
    // chunks are separate statements, so unless the caller holds a transaction, a failure in the
    // third leaves the first two recounted.
    for (std::size_t start = 0; start < unique.size(); start += RECOUNT_CHUNK) {
        const std::size_t count = std::min(RECOUNT_CHUNK, unique.size() - start);
        Params params(unique.begin() + start, unique.begin() + start + count);
        auto updated = session.execute(
            fmt::format("{} WHERE id IN ({})", RECOUNT, placeholders(count)), params);
        if (!updated) {
            return std::move(updated).error().context(
                fmt::format("recount {} persons", unique.size()));
        }
    }
    return utils::ok();
}

utils::Result<void> Person::update_all_stats(Session& session) {
    // COUNT gives 0 and not NULL for a person without faces, so such a person ends with 0 in both
    // columns.
    auto updated = session.execute(RECOUNT);
    if (!updated) return std::move(updated).error().context("recount all persons");
    return utils::ok();
}

utils::Result<void> Person::update_all_stats(const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context("recount all persons");
    return update_all_stats(*lease);
}

utils::Result<void> Person::auto_clean(Session& session) {
    // Faces without a person are left out of the list: a NULL inside NOT IN would match nothing.
    auto deleted = session.execute(fmt::format(
        "DELETE FROM persons WHERE {} AND id NOT IN "
        "(SELECT person_id FROM faces WHERE person_id IS NOT NULL GROUP BY person_id)",
        MACHINE_ONLY));
    if (!deleted) return std::move(deleted).error().context("remove automatic persons without faces");
    return utils::ok();
}

utils::Result<void> Person::auto_clean(const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error().context("remove automatic persons without faces");
    return auto_clean(*lease);
}

utils::Result<void> Person::to_virtual_directories(const Connection& connection, std::int32_t id) {
    auto person = connection.query_one(
        "SELECT name, description, face, images FROM persons WHERE id = ?", {id});
    if (!person) return std::move(person).error().context(fmt::format("read person {}", id));
    if (!*person) return utils::Error("not found");
    const Row& row = **person;
    // A NULL name is read as empty text and is then handled like a blank one further down.
    const std::string person_name = row.at(0).text() ? *row.at(0).text() : std::string();
    std::string name = person_name;
    // A failed count keeps the plain name.
    if (auto same = connection.query_value(
            "SELECT COUNT(*) FROM virtual_directories WHERE name = ?", {person_name});
        same && *same) {
        const auto taken = (*same)->integer().value_or(0);
        // If one album is already called "Anna", the count is 1 and the new album becomes "Anna
        // (2)".
        if (taken > 0) name = fmt::format("{} ({})", person_name, taken + 1);
    }
    // A name that is still blank is replaced by the current UTC day: the first ten characters of
    // an RFC 3339 time are the date as YYYY-MM-DD.
    if (is_blank(name)) name = entity::DateTime::now_utc().to_rfc3339().substr(0, 10);

    auto done = connection.transaction([&](Session& tx) -> utils::Result<void> {
        // The positions follow the SELECT above: 1 is the description, 3 the stored image count
        // that becomes files, and 2 the face picture that becomes the cover. A change to that
        // column list has to be repeated here.
        auto created = tx.execute(
            "INSERT INTO virtual_directories (name, description, parent_id, files, cover, "
            "created_at) VALUES (?, ?, 0, ?, ?, ?)",
            {name, row.at(1), row.at(3), row.at(2), entity::DateTime::now_utc().to_rfc3339()});
        if (!created) return std::move(created).error().context("create the album");
        // Must be read before the next statement, whose inserted members would move the last row
        // id on.
        const auto album = tx.last_insert_rowid();
        // Every live image that carries the content of one of the person's faces, newest first.
        auto members = tx.execute(
            "INSERT INTO virtual_files (parent_id, name, path, file_hash, created_at) "
            "SELECT ?, name, path, file_hash, ? FROM images WHERE deleted_at IS NULL AND "
            "file_hash IN (SELECT file_hash FROM faces WHERE person_id = ?) "
            "ORDER BY created_at DESC",
            {album, entity::DateTime::now_utc().to_rfc3339(), id});
        if (!members) return std::move(members).error().context("add the album members");
        return utils::ok();
    });
    if (!done) return std::move(done).error().context(fmt::format("make an album of person {}", id));
    return utils::ok();
}

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("name", query.name);
    reader.read("description", query.description);
    reader.read("deleted", query.deleted);
    reader.read("search", query.search);
    reader.read_range(query.range);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    const auto contains = [](const std::string& text) { return fmt::format("%{}%", text); };
    // A search term replaces the name and description filters instead of joining them: with search
    // "an" and name "bo", only "an" is applied, and a hit in either column is enough.
    if (search) {
        terms.push_back(query::any_of({{"name LIKE ?", {contains(*search)}},
                                       {"description LIKE ?", {contains(*search)}}}));
    } else {
        if (name) terms.push_back({"name LIKE ?", {contains(*name)}});
        if (description) terms.push_back({"description LIKE ?", {contains(*description)}});
    }
    // The filter has three states: true lists only soft-deleted persons, false only live ones, and
    // absent adds no term, so both kinds are listed.
    if (deleted) {
        terms.push_back({*deleted ? "\"persons\".\"deleted_at\" IS NOT NULL"
                                  : "\"persons\".\"deleted_at\" IS NULL",
                         {}});
    }
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::persons

namespace tesvani::database::items::persons {

namespace {

// Every column but `features`, which holds the person's (large) vector.
const std::string& list_columns() {
    // Built on the first call; later calls return a reference to the same text, which stays valid
    // while the program runs.
    static const std::string columns =
        items::records::select_without(entity::persons::COLUMN_NAMES, "features");
    return columns;
}

}  // namespace

utils::Result<std::vector<entity::persons::Model>> Person::find_ext(
    const Query& filter, const query::pagination::Pagination& page, Session& session) {
    return database::records::Records<entity::persons::Entity>::find(
        session, filter.to_condition(), page, list_columns());
}

utils::Result<void> Person::find_ext(const Query& filter, const query::pagination::Pagination& page,
                                     Session& session, RowSink& out) {
    // Condition, page and columns are the same as in the overload that returns a vector, so both
    // describe the same page; keep them alike when one changes.
    return database::records::Records<entity::persons::Entity>::find(
        session, filter.to_condition(), page, out, list_columns());
}

utils::Result<void> Person::remove_with_dir(const Connection& connection, std::int32_t id) {
    return connection.transaction([id](Session& tx) -> utils::Result<void> {
        // Both statements share the transaction so that a failure in the second does not leave
        // faces naming a person that is gone. An unknown id deletes nothing and is not an error.
        if (auto r = tx.execute("DELETE FROM persons WHERE id = ?", {id}); !r) {
            return std::move(r).error();
        }
        // With NULL the faces are again among those that unassigned_faces looks through, so a
        // later lookup can offer them.
        if (auto r = tx.execute("UPDATE faces SET person_id = NULL WHERE person_id = ?", {id}); !r) {
            return std::move(r).error();
        }
        return utils::ok();
    });
}

utils::Result<void> Person::remove_ids(const Connection& connection,
                                       const std::vector<std::int32_t>& ids) {
    if (ids.empty()) return utils::ok();
    // One transaction spans all chunks: with 450 ids there are three deletes, and an error in any
    // of them is returned from the callback, so the list is removed whole or not at all.
    return connection.transaction([&ids](Session& tx) -> utils::Result<void> {
        for (std::size_t at = 0; at < ids.size(); at += RECOUNT_CHUNK) {
            const std::size_t n = std::min(RECOUNT_CHUNK, ids.size() - at);
            Params params(ids.begin() + static_cast<std::ptrdiff_t>(at),
                          ids.begin() + static_cast<std::ptrdiff_t>(at + n));
            // The faces table is not touched, so a caller that wants these faces unassigned has to
            // do that separately; remove_with_dir does both for a single id.
            auto r = tx.execute("DELETE FROM persons WHERE id IN (" + placeholders(n) + ")", params);
            if (!r) return std::move(r).error();
        }
        return utils::ok();
    });
}

utils::Result<void> Person::move_to(const Connection& connection, std::int32_t src_id,
                                    std::int32_t dst_id) {
    // The target is checked before the comparison of the two ids, so an unknown dst_id gives "not
    // found" even when src_id is the same.
    auto found = connection.query_value("SELECT COUNT(*) FROM persons WHERE id = ?", {dst_id});
    if (!found) return std::move(found).error();
    if (!*found || (*found)->integer().value_or(0) == 0) return utils::Error("not found");
    // Merging a person into itself would delete the person that receives the faces.
    if (src_id == dst_id) return utils::ok();
    auto moved = connection.transaction([&](Session& tx) -> utils::Result<void> {
        // The faces move first, so none of them names src_id any more when its row is deleted.
        if (auto r = tx.execute("UPDATE faces SET person_id = ? WHERE person_id = ?",
                                {dst_id, src_id});
            !r) {
            return std::move(r).error();
        }
        if (auto r = tx.execute("DELETE FROM persons WHERE id = ?", {src_id}); !r) {
            return std::move(r).error();
        }
        return utils::ok();
    });
    if (!moved) return moved;
    // The recount runs after the merge has been committed, on a lease of its own. An error from
    // here on therefore means that the faces have moved but the counts of dst_id are not renewed;
    // update_stats on that id can be run again.
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    return update_stats(*lease, dst_id);
}

utils::Result<void> Person::set_cover(const Connection& connection, std::int32_t person_id,
                                      std::int32_t face_id) {
    // This comes before the face is looked up, so with no person to change even an unknown face id
    // returns success.
    if (person_id <= 0) return utils::ok();
    auto face = connection.query_value("SELECT path FROM faces WHERE id = ?", {face_id});
    if (!face) return std::move(face).error();
    if (!*face) return utils::Error("face not found");
    // The path is copied, not linked: if the face row changes later, another call is needed to
    // bring the person up to date. to_virtual_directories takes its album cover from this column.
    auto r = connection.execute("UPDATE persons SET face = ? WHERE id = ?", {**face, person_id});
    if (!r) return std::move(r).error();
    return utils::ok();
}

}  // namespace tesvani::database::items::persons
