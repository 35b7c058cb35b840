#include "database/items/faces.h"

#include "database/connection.h"
#include "database/items/json_fields.h"
#include "database/items/clock.h"
#include "database/items/persons.h"

#include <fmt/core.h>

#include <algorithm>

namespace tesvani::database::items::faces {

namespace {

// Rows per INSERT: far below SQLite's limit on bound values even with all nine columns.
constexpr std::size_t INSERT_CHUNK = 500;

}  // namespace

utils::Result<Face> Face::from_json(const nlohmann::json& body) {
    Face face;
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

utils::Result<void> Face::create_many(std::vector<Face> faces, Session& transaction) {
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
    const std::size_t width = 7 + (with_person ? 1 : 0) + (with_emotion ? 1 : 0);
    std::string row = "(?";
    for (std::size_t i = 1; i < width; ++i) row += ", ?";
    row += ")";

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
            params.emplace_back(face.features.dump());
            params.emplace_back(face.b_box.dump());
            params.emplace_back(std::move(face.file_hash));
            params.emplace_back(std::move(face.face_hash));
            params.emplace_back(std::move(face.rgba_hash));
            if (with_emotion) params.emplace_back(face.emotion);
            params.emplace_back(now_text());
        }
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
    auto done = connection.transaction([](Session& tx) -> utils::Result<void> {
        // The persons are read inside the transaction, so they are exactly those of the faces
        // that the delete removes.
        auto owners = tx.query(
            "SELECT DISTINCT person_id FROM faces WHERE person_id IS NOT NULL AND "
            "person_id <> 0 AND file_hash NOT IN (SELECT file_hash FROM images)");
        if (!owners) return std::move(owners).error().context("read persons of missing faces");
        auto deleted =
            tx.execute("DELETE FROM faces WHERE file_hash NOT IN (SELECT file_hash FROM images)");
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

}  // namespace tesvani::database::items::faces
