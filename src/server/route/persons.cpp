/*
 * Serves the person records and the operations on them. The shared record pattern supplies the
 * basic routes, and this code replaces some of its handlers and adds further routes beside them.
 * Body and query readers first build a typed value or an error, the handler then calls Person, and
 * the outcome is acknowledged or written as JSON. Lookups acquire a read_only session, while
 * changes go through the read_write side.
 */
#include "server/route/persons.h"

#include "database/connection.h"
#include "database/items/persons.h"
#include "database/items/text.h"
#include "server/route/images/request.h"
#include "server/route/records.h"
#include "utils/base64.h"
#include "utils/dir.h"

#include <nlohmann/json.hpp>

namespace tesvani::server::route::persons {
namespace {

using database::items::persons::Person;
using Pattern = records::Routes<database::entity::persons::Entity, database::items::persons::Query>;
using records::acknowledge;
using records::Read;
using records::read_db;
using records::read_path_id;
using records::with;

//! The face vector to look up.
struct FeatureQuery {
    std::vector<float> features;

    static utils::Result<FeatureQuery> from_json(const nlohmann::json& body) {
        try {
            FeatureQuery out;
            // at() throws when the key is missing, and the catch below turns that into an error
            // result, so no exception leaves the reader.
            const auto& value = body.at("features");
            if (!value.is_array()) return utils::Error("features: expected a sequence");
            // Items are converted one by one in their order. A throw part-way drops the vector
            // built so far, so the caller gets all of the features or an error; an empty array
            // gives an empty vector.
            for (const auto& item : value) {
                float f = 0;
                read::convert(item, "features", f);
                out.features.push_back(f);
            }
            return out;
        } catch (const std::exception& e) {
            return utils::Error(e.what());
        }
    }
};

//! The face that becomes a person's cover.
struct Cover {
    std::int32_t person_id = 0;
    std::int32_t face_id = 0;

    static utils::Result<Cover> from_json(const nlohmann::json& body) {
        try {
            Cover out;
            read::field(body, "person_id", out.person_id);
            read::field(body, "face_id", out.face_id);
            return out;
        } catch (const std::exception& e) {
            return utils::Error(e.what());
        }
    }
};

// The body readers; an array body gives the members in this order.
Read<Person> read_person(const Request& request) {
    // The list names the members in the order an array body supplies them, so a new member
    // inserted in the middle shifts the meaning of such bodies.
    return record::body<Person>(request,
                                {"name", "face", "faces", "images", "features", "description", "auto"});
}
Read<Cover> read_cover(const Request& request) {
    return record::body<Cover>(request, {"person_id", "face_id"});
}
Read<FeatureQuery> read_features(const Request& request) {
    return record::body<FeatureQuery>(request, {"features"});
}

//! The merge: the faces of `src_id` go to `dst_id`.
struct ActionQuery {
    std::string type;
    std::int32_t src_id = 0;
    std::int32_t dst_id = 0;
};

Read<ActionQuery> read_action(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    // Absent fields get a 400 that names the key, apart from the errors the query itself reports
    // while reading a value.
    auto missing = [](std::string_view key) {
        return error::status(400, fmt::format("Failed to deserialize query string: missing field `{}`", key));
    };
    ActionQuery out;
    auto type = query->text("type");
    if (!type) return std::move(type).error();
    if (!*type) return missing("type");
    out.type = **type;
    // Each pair ties a query key to the member it fills, so src_id=3&dst_id=7 puts 3 in out.src_id
    // and 7 in out.dst_id. An absent id is refused rather than left at 0.
    for (auto [key, slot] : {std::pair{"src_id", &out.src_id}, std::pair{"dst_id", &out.dst_id}}) {
        auto value = query->i32(key);
        if (!value) return std::move(value).error();
        if (!*value) return missing(key);
        *slot = **value;
    }
    return out;
}

error::HandlerResult list(database::query::pagination::Pagination page,
                          database::items::persons::Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    return record::rows_reply(&database::entity::persons::append_json,
                              static_cast<std::size_t>(page.page_size()),
                              [&](database::RowSink& out) { return Person::find_ext(filter, page, *session, out); });
}

error::HandlerResult create(const DatabaseConnectionExt* db, Person body) {
    // Checked before anything else, so a nameless person is refused before a picture is written to
    // disk.
    if (database::items::is_blank(body.name)) return error::Error(utils::Error("人物名称不能为空"));
    // The face may be the path of an existing file or a picture as base64 text. The path test
    // comes first; text that names no file is decoded, and if that fails too the request is
    // refused.
    if (body.face && !utils::dir::path_exists(*body.face)) {
        auto bytes = utils::base64_decode_buff(*body.face);
        if (!bytes) return error::Error(utils::Error("文件路径不存在"));
        auto stored = Person::store_picture(*bytes);
        if (!stored) return std::move(stored).error();
        // The text of the picture gives way to the path of the stored file before the insert, so
        // the row holds a path in both cases.
        body.face = stored->generic_string();
    }
    // The insert runs on the transaction's own session, passed in as tx; body is borrowed by
    // reference for the length of the call.
    auto id = db->read_write.transaction(
        [&body](database::Session& tx) { return Person::insert(body, tx); });
    if (!id) return std::move(id).error();
    // Doubled braces are fmt's escape for literal ones: id 5 gives {"id":5}.
    return Reply::json(fmt::format(R"({{"id":{}}})", *id));
}

// The page sends the row back as it listed it, `auto` included: a person the user names is
// theirs from then on, so no re-group or clean-up takes it.
error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id, Person body) {
    // With a blank name the flag stays as the body sent it, so other edits do not claim the
    // person.
    if (!database::items::is_blank(body.name)) body.auto_ = false;
    return Pattern::update<Person>(db, id, std::move(body));
}

error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
    return acknowledge(Person::remove_with_dir(db->read_write, id));
}

error::HandlerResult set_cover(const DatabaseConnectionExt* db, Cover body) {
    return acknowledge(Person::set_cover(db->read_write, body.person_id, body.face_id));
}

// A lookup only reads: the counts of the person found are left as they are.
error::HandlerResult find_by_face(const DatabaseConnectionExt* db, FeatureQuery body) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto person = Person::find_features(body.features, *session);
    if (!person) return std::move(person).error();
    return Pattern::row_reply(*person);
}

error::HandlerResult move_to(ActionQuery query, const DatabaseConnectionExt* db) {
    return acknowledge(Person::move_to(db->read_write, query.src_id, query.dst_id));
}

error::HandlerResult refresh(const DatabaseConnectionExt* db) {
    // The clean-up runs first so that the statistics are computed on what it leaves; when it
    // fails, they are not touched.
    if (auto r = Person::auto_clean(db->read_write); !r) return std::move(r).error();
    return acknowledge(Person::update_all_stats(db->read_write));
}

error::HandlerResult to_virtual_directories(std::int32_t id, const DatabaseConnectionExt* db) {
    return acknowledge(Person::to_virtual_directories(db->read_write, id));
}

error::HandlerResult cover_preview(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto path = Person::cover_preview(*session, id);
    if (!path) return std::move(path).error();
    // generic_string writes the path with forward slashes on every platform, and the ordered
    // object keeps "message" ahead of "path".
    nlohmann::ordered_json out{{"message", "ok"}, {"path", path->generic_string()}};
    return records::json_reply(out);
}

error::HandlerResult batch_remove(const DatabaseConnectionExt* db, images::IDQuery body) {
    return acknowledge(Person::remove_ids(db->read_write, body.id));
}

}  // namespace

Router entry() {
    Router r;
    // Starts from the standard record routes and replaces four of them. This has to happen before
    // r.resource, which takes the pattern over; handlers not assigned here stay as resource() set
    // them.
    auto pattern = Pattern::resource();
    pattern.list = with(list, records::read_pagination,
                        records::read_filter<database::items::persons::Query>, read_db);
    pattern.create = with(create, read_db, read_person);
    pattern.update = with(update, read_db, read_path_id, read_person);
    pattern.remove = with(remove, read_path_id, read_db);
    r.resource(std::move(pattern));
    // The routes beyond the record pattern. As above, the readers follow the order of the
    // handler's parameters: move_to takes the query first and the connection second, and set_cover
    // the other way round.
    r.post("/cover", with(set_cover, read_db, read_cover));
    r.post("/one/by_face", with(find_by_face, read_db, read_features));
    r.get("/move/to", with(move_to, read_action, read_db));
    r.get("/refresh", with(refresh, read_db));
    r.get("/to_album/:id", with(to_virtual_directories, read_path_id, read_db));
    r.get("/cover_preview/:id", with(cover_preview, read_path_id, read_db));
    r.post("/batch/remove", with(batch_remove, read_db, images::read_id_body));
    return r;
}

}  // namespace tesvani::server::route::persons
