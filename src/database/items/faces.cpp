/*
 * Stores, moves, removes and filters the faces found in photos, which are tied to images by file
 * hash and to persons by person_id. A batch first updates rows that already belong to a person and
 * lie in the same place of the same photo; only the faces left over are inserted. Deleting faces
 * or moving them to another person changes what the persons' stored counts rest on, so both paths
 * end in a recount. Request input is read into a Face or a Query, and a Query becomes one SQL
 * condition whose terms must all hold.
 */
#include "database/items/faces.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "database/items/json_fields.h"
#include "database/items/persons.h"
#include "database/items/text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace tesvani::database::items::faces {

namespace {

// Rows per INSERT: far below SQLite's limit on bound values even with all nine columns.
constexpr std::size_t INSERT_CHUNK = 500;
// Overlap (intersection over union) from which two boxes of one photo hold the same face.
constexpr double SAME_PLACE = 0.5;

// The corners of a face box. A box from read_box has x2 > x1 and y2 > y1, so its area is positive,
// which the division in overlap relies on.
struct Box {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

std::optional<Box> read_box(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object, so it
    // ends as "no box" like a missing or non-numeric corner.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    Box box;
    for (auto [key, field] : {std::pair{"x1", &box.x1}, {"y1", &box.y1}, {"x2", &box.x2}, {"y2", &box.y2}}) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_number()) return std::nullopt;
        *field = it->get<double>();
    }
    if (!(box.x2 > box.x1 && box.y2 > box.y1)) return std::nullopt;
    return box;
}

// Intersection over union, from 0 (apart or only touching) to 1 (identical). For 0,0-10,10 and
// 0,0-10,5 the shared area is 50 and the union 100 + 50 - 50 = 100, giving 0.5, which just reaches
// SAME_PLACE. Shift a 10 by 10 box sideways by 5 and it is 50 / 150, about 0.33: another face.
double overlap(const Box& a, const Box& b) {
    const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (w <= 0 || h <= 0) return 0;
    const double shared = w * h;
    return shared / ((a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - shared);
}

// A stored face that has a person, as a candidate for one new detection; `taken` keeps two
// detections of a batch from both updating the same row.
struct Held {
    std::int64_t id = 0;
    Box box;
    bool taken = false;
};

// A face detected again in a photo where a person already holds one in the same place is that
// face: its row takes the new detection and keeps its person, rather than a second row without
// one. The faces so stored leave `faces`.
utils::Result<void> refresh_held(std::vector<Face>& faces, Session& transaction) {
    // The distinct photos of the batch in order of first appearance, so that each photo's stored
    // faces are queried once.
    std::vector<std::string> photos;
    for (const auto& face : faces) {
        if (std::find(photos.begin(), photos.end(), face.file_hash) == photos.end()) photos.push_back(face.file_hash);
    }
    std::vector<Face> left;
    for (const auto& photo : photos) {
        auto rows = transaction.query(
            "SELECT id, b_box FROM faces WHERE file_hash = ? AND person_id IS NOT NULL ORDER BY id", {photo});
        if (!rows) return std::move(rows).error().context(fmt::format("read the faces of {}", photo));
        std::vector<Held> held;
        for (const auto& row : *rows) {
            const auto text = row.at(1).text();
            auto box = text ? read_box(std::string(*text)) : std::nullopt;
            // A stored face without a usable box cannot be compared, so it is no candidate and its
            // row stays as it is.
            if (box) held.push_back({row.at(0).integer().value_or(0), *box});
        }
        // Matching is greedy in batch order: each detection takes the best row still free, even if
        // a later detection would overlap that row more.
        for (auto& face : faces) {
            if (face.file_hash != photo) continue;
            auto box = held.empty() ? std::nullopt : read_box(face.b_box.text);
            Held* best = nullptr;
            // Starting at the threshold makes it the minimum to match. On equal overlap the later
            // candidate wins, which is the one with the higher id.
            double best_overlap = SAME_PLACE;
            for (auto& candidate : held) {
                if (candidate.taken || !box) continue;
                const double o = overlap(*box, candidate.box);
                if (o >= best_overlap) {
                    best = &candidate;
                    best_overlap = o;
                }
            }
            // No row matched, or the new box could not be read: the face goes on to the insert in
            // create_many.
            if (!best) {
                left.push_back(std::move(face));
                continue;
            }
            // The update below sets neither person_id nor emotion, so the row keeps both, and
            // values for them in the new detection are dropped.
            best->taken = true;
            // OR IGNORE: a face hash stored on another row already names this face.
            auto updated = transaction.execute(
                "UPDATE OR IGNORE faces SET path = ?, features = ?, b_box = ?, face_hash = ?, rgba_hash = ?, "
                "updated_at = ? WHERE id = ?",
                {face.path, face.features.text, face.b_box.text, face.face_hash, face.rgba_hash,
                 entity::DateTime::now_utc().to_rfc3339(), best->id});
            if (!updated) return std::move(updated).error().context(fmt::format("refresh face {}", best->id));
        }
    }
    // What remains is grouped by photo, so its order can differ from the caller's. It is empty
    // when every face matched a row.
    faces = std::move(left);
    return utils::ok();
}

}  // namespace

utils::Result<Face> Face::from_json(const nlohmann::json& body) {
    Face face;
    // The single reads are not checked one by one; finish reports whether they succeeded, so no
    // Face is returned before it has been asked.
    json_fields::Reader reader(body);
    reader.required("path", face.path);
    reader.optional("person_id", face.person_id);
    reader.required("features", face.features);
    reader.required("b_box", face.b_box);
    reader.required("file_hash", face.file_hash);
    reader.required("face_hash", face.face_hash);
    reader.required("rgba_hash", face.rgba_hash);
    reader.optional("emotion", face.emotion);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return face;
}

entity::faces::ActiveModel Face::to_model() const {
    entity::faces::ActiveModel row;
    row.path = path;
    // Assigning even an empty optional would mark the slot as set and write NULL; skipping it
    // leaves the column out of the INSERT. created_at is not filled here either, so the caller has
    // to set it.
    if (person_id) row.person_id = *person_id;
    row.features = features;
    row.b_box = b_box;
    row.file_hash = file_hash;
    row.face_hash = face_hash;
    row.rgba_hash = rgba_hash;
    if (emotion) row.emotion = *emotion;
    return row;
}

utils::Result<void> Face::create_many(std::vector<Face> faces, Session& transaction) {
    // Must run before the insert, which compares face hashes only: a face detected again with a
    // new hash would otherwise get a second row.
    if (auto refreshed = refresh_held(faces, transaction); !refreshed) return refreshed;
    if (faces.empty()) return utils::ok();
    // A column that no face sets is left out, so that it takes its default; once listed, a
    // face without a value writes NULL in it.
    const bool with_person = std::any_of(faces.begin(), faces.end(),
                                         [](const Face& f) { return f.person_id.has_value(); });
    const bool with_emotion = std::any_of(faces.begin(), faces.end(),
                                          [](const Face& f) { return f.emotion.has_value(); });
    std::string columns = "path";
    if (with_person) columns += ", person_id";
    columns += ", features, b_box, file_hash, face_hash, rgba_hash";
    if (with_emotion) columns += ", emotion";
    columns += ", created_at";
    // Seven columns are present in every statement: path, features, b_box, the three hashes and
    // created_at. The two optional ones bring it to nine at most. This count, the column list and
    // the order of the values pushed below must change together.
    const std::size_t width = 7 + (with_person ? 1 : 0) + (with_emotion ? 1 : 0);
    std::string row = "(?";
    for (std::size_t i = 1; i < width; ++i) row += ", ?";
    row += ")";

    // 1200 faces give three statements, of 500, 500 and 200 rows. They share the caller's
    // transaction, so a failure in a later one leaves undoing the earlier ones to the caller.
    for (std::size_t start = 0; start < faces.size(); start += INSERT_CHUNK) {
        const std::size_t count = std::min(INSERT_CHUNK, faces.size() - start);
        std::string sql = fmt::format("INSERT INTO faces ({}) VALUES ", columns);
        Params params;
        params.reserve(count * width);
        for (std::size_t i = 0; i < count; ++i) {
            Face& face = faces[start + i];
            sql += i == 0 ? row : ", " + row;
            params.emplace_back(std::move(face.path));
            if (with_person) params.emplace_back(face.person_id);
            params.emplace_back(std::move(face.features.text));
            params.emplace_back(std::move(face.b_box.text));
            params.emplace_back(std::move(face.file_hash));
            params.emplace_back(std::move(face.face_hash));
            params.emplace_back(std::move(face.rgba_hash));
            if (with_emotion) params.emplace_back(face.emotion);
            params.emplace_back(entity::DateTime::now_utc().to_rfc3339());
        }
        // A face whose hash is already stored is skipped without an error, and so is a repeat of a
        // hash within the batch.
        sql += " ON CONFLICT (face_hash) DO NOTHING";
        auto inserted = transaction.execute(sql, params);
        if (!inserted) {
            return std::move(inserted).error().context(
                fmt::format("store {} faces", faces.size()));
        }
    }
    return utils::ok();
}

utils::Result<void> Face::delete_missing(const Connection& connection) {
    // The order of the steps matters: once the faces are deleted, their rows can no longer tell
    // which persons need a recount.
    auto done = connection.transaction([](Session& tx) -> utils::Result<void> {
        // The persons are read inside the transaction, so they are exactly those of the faces
        // that the delete removes.
        auto owners = tx.query(
            "SELECT DISTINCT person_id FROM faces WHERE person_id IS NOT NULL AND "
            "person_id <> 0 AND file_hash NOT IN (SELECT file_hash FROM images)");
        if (!owners) return std::move(owners).error().context("read persons of missing faces");
        // The faces of the user's persons stay: they name the content, so the photo finds its
        // persons again when it comes back.
        auto deleted = tx.execute(fmt::format(
            "DELETE FROM faces WHERE file_hash NOT IN (SELECT file_hash FROM images) AND {}", persons::NOT_USERS_FACE));
        if (!deleted) return std::move(deleted).error().context("delete faces without images");
        std::vector<std::int32_t> ids;
        ids.reserve(owners->size());
        for (const auto& row : *owners) {
            if (auto id = row.at(0).integer()) ids.push_back(static_cast<std::int32_t>(*id));
        }
        // A recount rather than a decrement: it is right however many faces a person lost and
        // whatever its stored count was.
        return persons::update_stats_of(tx, ids);
    });
    if (!done) return std::move(done).error().context("remove faces of missing images");
    return utils::ok();
}

utils::Result<Query> Query::from_query(const query_fields::Pairs& pairs) {
    Query query;
    query_fields::Reader reader(pairs);
    reader.read("path", query.path);
    reader.read("person_id", query.person_id);
    reader.read("file_hash", query.file_hash);
    reader.read("rgba_hash", query.rgba_hash);
    reader.read("deleted", query.deleted);
    reader.read("search", query.search);
    reader.read_range(query.range);
    if (auto read = std::move(reader).finish(); !read) return std::move(read).error();
    return query;
}

// Builds the WHERE condition from the fields present; an absent or blank text field adds no term.
// The person, deletion and range terms apply with or without `search`.
query::Condition Query::to_condition() const {
    std::vector<query::Condition> terms;
    const auto contains = [](std::string_view text) { return fmt::format("%{}%", text); };
    if (search) {
        // An exact content hash; it replaces the path and hash terms even when blank.
        const auto hash = trim(*search);
        if (!hash.empty()) terms.push_back({"file_hash = ?", {std::string(hash)}});
    } else {
        if (path && !trim(*path).empty()) {
            terms.push_back({"path LIKE ?", {contains(trim(*path))}});
        }
        // The two hash filters are alternatives: a face passes if either one matches, while the
        // path term must hold as well.
        std::vector<query::Condition> hashes;
        if (file_hash && !trim(*file_hash).empty()) {
            hashes.push_back({"file_hash LIKE ?", {contains(trim(*file_hash))}});
        }
        if (rgba_hash && !trim(*rgba_hash).empty()) {
            hashes.push_back({"rgba_hash LIKE ?", {contains(trim(*rgba_hash))}});
        }
        if (!hashes.empty()) terms.push_back(query::any_of(std::move(hashes)));
    }
    if (person_id) {
        // A negative id asks for faces without a person. Zero is compared like any other id and
        // does not match NULL.
        if (*person_id < 0) {
            terms.push_back({"person_id IS NULL", {}});
        } else {
            terms.push_back({"person_id = ?", {*person_id}});
        }
    }
    // True keeps only deleted faces, false only those not deleted; when absent, both kinds are
    // returned.
    if (deleted) terms.push_back({*deleted ? "deleted_at IS NOT NULL" : "deleted_at IS NULL", {}});
    if (auto range_term = range.to_query()) terms.push_back(std::move(*range_term));
    return query::all_of(std::move(terms));
}

}  // namespace tesvani::database::items::faces

namespace tesvani::database::items::faces {

// Adds a single face. Unlike create_many it does not refresh a row in the same place, and a
// duplicate is an error instead of being skipped.
utils::Result<std::int32_t> Face::create(const Face& face, const Connection& connection) {
    auto row = face.to_model();
    row.created_at = entity::DateTime::now_utc();
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    auto id = entity::faces::insert(*lease, row);
    if (!id) {
        const std::string& cause = id.error().root_cause();
        // SQLite's message text is what tells a duplicate from other failures, so this depends on
        // the root cause keeping that wording.
        if (cause.find("UNIQUE constraint failed") != std::string::npos) {
            return utils::Error("记录已添加！");
        }
        // Dumping as JSON quotes and escapes the cause; the replace handler substitutes invalid
        // UTF-8, where the default would throw.
        return utils::Error("添加失败: " + nlohmann::json(cause).dump(
                                               -1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return *id;
}

// Finds an image with the same content hash as the face. If several images share the hash, one of
// them is returned, with no order defined; an unknown face id and a face without an image give the
// same error.
utils::Result<entity::images::Model> Face::face_to_image(Session& session, std::int32_t id) {
    auto row = session.query_one(
        "SELECT " + entity::images::select_list() +
            " FROM images WHERE file_hash IN (SELECT file_hash FROM faces WHERE id = ?) LIMIT 1",
        {id});
    if (!row) return std::move(row).error();
    if (!*row) return utils::Error("image not found");
    return entity::images::from_row(**row);
}

utils::Result<std::int32_t> Face::face_transfer(const Connection& connection,
                                                const std::vector<std::int32_t>& ids,
                                                std::optional<std::int32_t> person_id) {
    constexpr std::size_t CHUNK = 500;
    auto changed = connection.transaction([&](Session& tx) -> utils::Result<std::int64_t> {
        std::int64_t total = 0;
        for (std::size_t at = 0; at < ids.size(); at += CHUNK) {
            const std::size_t n = std::min(CHUNK, ids.size() - at);
            // The person comes first because its placeholder precedes the id list in the SQL. An
            // empty person_id binds NULL, which detaches the faces from their person.
            Params params{Value(person_id)};
            std::string marks;
            for (std::size_t i = 0; i < n; ++i) {
                marks += i == 0 ? "?" : ", ?";
                params.emplace_back(ids[at + i]);
            }
            auto r = tx.execute("UPDATE faces SET person_id = ? WHERE id IN (" + marks + ")", params);
            if (!r) return std::move(r).error();
            total += *r;
        }
        return total;
    });
    if (!changed) return std::move(changed).error();
    // The previous owners were not collected, so all persons are recounted rather than just the
    // new one. This comes after the transaction so that the count sees the moved faces, and it
    // runs even for an empty id list.
    if (auto r = persons::Person::update_all_stats(connection); !r) return std::move(r).error();
    return static_cast<std::int32_t>(*changed);
}

}  // namespace tesvani::database::items::faces
