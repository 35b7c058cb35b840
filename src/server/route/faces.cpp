/*
 * Builds the routes for face records from the shared `records` pattern and adds the ones only
 * faces have. `with` binds a handler to readers that fetch its arguments, so the handlers here see
 * a database connection and parsed values and not the request itself. Looking up the image uses
 * the read-only pool; creating, moving and recounting use the read-write one, the recount even
 * though its route is a GET. Both move routes end in `transfer` and differ only in the person they
 * pass.
 */
#include "server/route/faces.h"

#include "database/connection.h"
#include "database/entity/images.h"
#include "database/items/faces.h"
#include "database/items/persons.h"
#include "server/route/records.h"

#include <nlohmann/json.hpp>

namespace tesvani::server::route::faces {
namespace {

using database::items::faces::Face;
using Pattern = records::Routes<database::entity::faces::Entity, database::items::faces::Query>;
using records::acknowledge;
using records::read_db;
using records::read_path_id;
using records::with;

//! The faces to move and the person that receives them.
struct FaceTransfer {
    std::vector<std::int32_t> face_id;
    std::int32_t person_id = 0;

    static utils::Result<FaceTransfer> from_json(const nlohmann::json& body) {
        try {
            FaceTransfer out;
            // `at` throws on a missing key, and the catch below turns that into an error result,
            // as it does with what `convert` throws. An empty list passes, and duplicate ids are
            // kept as sent.
            const auto& ids = body.at("face_id");
            if (!ids.is_array()) return utils::Error("face_id: invalid type, expected a sequence");
            for (const auto& id : ids) {
                std::int32_t value = 0;
                read::convert(id, "face_id", value);
                out.face_id.push_back(value);
            }
            read::field(body, "person_id", out.person_id);
            return out;
        } catch (const std::exception& e) {
            return utils::Error(e.what());
        }
    }
};

// The body readers; an array body gives the members in this order.
records::Read<Face> read_face(const Request& request) {
    return record::body<Face>(request, {"path", "person_id", "features", "b_box", "file_hash",
                                        "face_hash", "rgba_hash", "emotion"});
}
records::Read<FaceTransfer> read_transfer(const Request& request) {
    // Sent as an array, `[[3, 5], 2]` names faces 3 and 5 and person 2.
    return record::body<FaceTransfer>(request, {"face_id", "person_id"});
}

error::HandlerResult create(const DatabaseConnectionExt* db, Face body) {
    auto id = Face::create(body, db->read_write);
    if (!id) return std::move(id).error();
    return Reply::json(fmt::format(R"({{"id":{}}})", *id));
}

error::HandlerResult face_to_image(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto image = Face::face_to_image(*session, id);
    if (!image) return std::move(image).error();
    nlohmann::ordered_json out;
    database::entity::images::to_json(out, *image);
    return records::json_reply(out);
}

error::HandlerResult face_stats_refresh(const DatabaseConnectionExt* db) {
    return acknowledge(database::items::persons::Person::update_all_stats(db->read_write));
}

error::HandlerResult transfer(const DatabaseConnectionExt* db, FaceTransfer body,
                              std::optional<std::int32_t> person_id) {
    // The person comes from the separate argument and not from `body.person_id`, because a detach
    // has to pass none.
    auto changed = Face::face_transfer(db->read_write, body.face_id, person_id);
    if (!changed) return std::move(changed).error();
    return Reply::json(std::to_string(*changed));
}

error::HandlerResult face_transfer(const DatabaseConnectionExt* db, FaceTransfer body) {
    // Copied before `body` is moved from, as the order in which call arguments are evaluated is
    // not fixed.
    const auto person = body.person_id;
    return transfer(db, std::move(body), person);
}

error::HandlerResult face_detached(const DatabaseConnectionExt* db, FaceTransfer body) {
    // The body still goes through `read_transfer`, but the `person_id` in it is ignored.
    return transfer(db, std::move(body), std::nullopt);
}

}  // namespace

Router entry() {
    Router r;
    auto pattern = Pattern::resource();
    // Readers stand in the order of the handler's parameters. Replacements must be made before the
    // pattern is moved into the router.
    pattern.create = with(create, read_db, read_face);
    pattern.update = with(Pattern::update<Face>, read_db, read_path_id, read_face);
    r.resource(std::move(pattern));
    r.get("/:id/image", with(face_to_image, read_path_id, read_db));
    r.get("/stats/refresh", with(face_stats_refresh, read_db));
    r.post("/face_transfer", with(face_transfer, read_db, read_transfer));
    r.post("/face_detached", with(face_detached, read_db, read_transfer));
    return r;
}

}  // namespace tesvani::server::route::faces
