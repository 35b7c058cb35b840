/*
 * Serves the album routes. The route table binds each path to a handler and to the readers that
 * turn the request into its arguments; the handlers then call the album code and shape its result
 * as JSON. Lookups mostly take a session from the read-only connection, while changes are handed
 * the read-write one. Failures travel as result values: a reader's error stands in for the
 * argument, and a handler's error becomes its answer. Changes that yield no value share one fixed
 * ok body.
 */
#include "server/route/virtual_directories.h"

#include "database/connection.h"
#include "database/entity/datetime.h"
#include "server/route/record.h"
#include "server/read/json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::route::virtual_directories {

namespace {

namespace entity_dirs = database::entity::virtual_directories;

// Stored texts are not guaranteed UTF-8: replace bad bytes instead of failing.
std::string dump(const nlohmann::ordered_json& value) {
    // The library's default handler would throw on such bytes. The indent of -1 keeps the text on
    // one line.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply ok_reply() { return Reply::json(R"({"message":"ok"})"); }

// The ordered JSON type keeps the keys as written: id 7 gives {"message":"ok","id":7}.
Reply ok_id_reply(std::int32_t id) {
    return Reply::json(dump(nlohmann::ordered_json{{"message", "ok"}, {"id", id}}));
}

// Common end of the changes that yield no value: an error passes through, success becomes the
// fixed ok body.
error::HandlerResult done(utils::Result<void> result) {
    if (!result) return std::move(result).error();
    return ok_reply();
}

read::Read<Query> read_filter(const Request& request) {
    return read::query_record<Query, &Query::from_query>(request);
}

// Each parameter has three outcomes: a failed read returns at once, an absent value is reported as
// missing further down, and a present one is used. All three are read before presence is checked,
// so an unreadable `src_id` is reported even when `type` is absent.
read::Read<ActionQuery> read_action(const Request& request) {
    auto query = read::Query::of(request);
    if (!query) return std::move(query).error();
    auto type = query->text("type");
    if (!type) return std::move(type).error();
    auto src = query->i32("src_id");
    if (!src) return std::move(src).error();
    auto dst = query->i32("dst_id");
    if (!dst) return std::move(dst).error();
    // The order of this list decides which name is reported when several are missing: without
    // `type` and `dst_id` the answer names `type`.
    for (const auto& [key, present] : {std::pair{"type", type->has_value()},
                                       std::pair{"src_id", src->has_value()},
                                       std::pair{"dst_id", dst->has_value()}}) {
        if (!present) {
            return read::query_refusal(utils::Error(fmt::format("missing field `{}`", key)));
        }
    }
    // The first dereference opens the result and the second the optional; both were checked above.
    return ActionQuery{std::move(**type), **src, **dst};
}

read::Read<std::string> read_type(const Request& request) {
    return read::path_text(request, "type");
}

read::Read<std::int32_t> read_dir_id(const Request& request) {
    return read::path_i32(request, "dir_id");
}

read::Read<VirtualDirectory> read_album(const Request& request) {
    return read::body_record<VirtualDirectory, &VirtualDirectory::from_json>(request);
}

// The body is parsed once and read twice, first as an album record and then for the extra `names`.
read::Read<BatchVirtualDirectories> read_batch(const Request& request) {
    auto body = read::json_value(request);
    if (!body) return std::move(body).error();
    auto album = VirtualDirectory::from_json(*body);
    if (!album) return read::shape_error(album.error().describe());
    BatchVirtualDirectories out{std::move(*album), std::nullopt};
    // Field readers report a bad value by throwing. Catching it here gives a bad `names` the same
    // kind of refusal as a bad album record.
    try {
        read::optional_field(*body, "names", out.names);
    } catch (const read::FieldError& e) {
        return read::shape_error(e.what());
    }
    return out;
}

template <typename T>
read::Read<T> read_body(const Request& request) {
    return read::json_body<T>(request);
}

}  // namespace

// Stands in the namespace of its type and not in the unnamed one, so that argument-dependent
// lookup can find it when a body is converted.
void from_json(const nlohmann::json& body, NewWithId& out) {
    read::field(body, "id", out.id);
    read::field(body, "name", out.name);
}

void from_json(const nlohmann::json& body, CreateZeroshotFolder& out) {
    read::field(body, "path", out.path);
}

// Absent optional fields stay empty here; create_by_image_folder fills in the defaults.
void from_json(const nlohmann::json& body, CreateImageFolder& out) {
    read::optional_field(body, "kind", out.kind);
    read::field(body, "id", out.id);
    read::optional_field(body, "is_semantic", out.is_semantic);
    read::optional_field(body, "folder", out.folder);
}

error::HandlerResult list(Pagination page, Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // find_ext writes its rows into the sink that rows_reply supplies. The lambda holds the
    // filter, page and session by reference, so it must not be kept beyond this call.
    return record::rows_reply(
        &entity_dirs::append_json, static_cast<std::size_t>(page.page_size()),
        [&](database::RowSink& out) { return VirtualDirectory::find_ext(filter, page, *session, out); });
}

// Both branches only build rows, and a single create_many call then stores them. When `names` is
// present it decides alone, and the matcher is not run here.
error::HandlerResult create(const DatabaseConnectionExt* db, BatchVirtualDirectories body) {
    std::vector<entity_dirs::ActiveModel> rows;
    if (body.names) {
        rows = database::items::virtual_directories::batch_album_rows(body.album, *body.names);
        // Refused here so that create_many is not called without rows, which would leave no id to
        // answer with.
        if (rows.empty()) return error::Error(utils::Error("names is empty"));
    } else {
        if (body.album.matcher) {
            auto session = db->read_only.acquire();
            if (!session) return std::move(session).error();
            auto matched = VirtualDirectory::match_images(*session, *body.album.matcher);
            if (!matched) return std::move(matched).error();
            // A match replaces the files and cover sent in the body; without one they stay as they
            // came.
            if (*matched) {
                body.album.files = (*matched)->first;
                body.album.cover = (*matched)->second;
            }
        }
        auto row = body.album.to_model();
        // Set after to_model, so the server's clock decides the creation time whatever the row
        // held before.
        row.created_at = database::entity::DateTime::now_utc();
        rows.push_back(std::move(row));
    }
    auto id = VirtualDirectory::create_many(rows, db->read_write);
    if (!id) return std::move(id).error();
    return Reply::json(dump(nlohmann::ordered_json{{"id", *id}}));
}

error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto row = entity_dirs::find_by_id(*session, id);
    if (!row) return std::move(row).error();
    // The outer result tells whether the query ran, the inner optional whether the id exists. An
    // unknown id becomes an error that names it, not a null body.
    if (!*row) {
        return error::Error(utils::Error(
            fmt::format("RecordNotFound Error: virtual_directories - {}资源不存在!", id)));
    }
    return record::row_reply(**row);
}

error::HandlerResult count(Query filter, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto total = VirtualDirectory::count(filter, *session);
    if (!total) return std::move(total).error();
    // The body is the bare number, which is valid JSON by itself: 12 albums answer 12.
    return Reply::json(std::to_string(*total));
}

error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id,
                            VirtualDirectory body) {
    return done(VirtualDirectory::update(db->read_write, id, body));
}

error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::disable(db->read_write, id));
}

error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::restore(db->read_write, id));
}

// Takes no id because it works across albums, unlike virtual_directories_clean, which is limited
// to one.
error::HandlerResult clean(const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::delete_all(db->read_write));
}

error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::delete_(db->read_write, id));
}

error::HandlerResult virtual_directories_remove_by_type(std::string type,
                                                        const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::remove_by_type(db->read_write, type));
}

error::HandlerResult virtual_directories_clean(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::clean(db->read_write, id));
}

error::HandlerResult update_files(std::int32_t id, const DatabaseConnectionExt* db) {
    // The album code is given both connections here, the read-write one first.
    return done(VirtualDirectory::update_files(db->read_write, db->read_only, id));
}

error::HandlerResult remove_image(std::int32_t dir_id, std::int32_t id,
                                  const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::remove_image(db->read_write, dir_id, id));
}

error::HandlerResult is_image_indexed(const DatabaseConnectionExt* db) {
    // This lookup takes its session from the read-write connection, unlike the others here.
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    auto indexed = VirtualDirectory::is_image_indexed(*session);
    if (!indexed) return std::move(indexed).error();
    return Reply::json(*indexed ? R"({"is_indexed":true})" : R"({"is_indexed":false})");
}

error::HandlerResult move_to(ActionQuery query, const DatabaseConnectionExt* db) {
    // Only the exact text "copy" copies; "Copy" or an empty `type` merges.
    return done(VirtualDirectory::move_to(db->read_write, query.src_id, query.dst_id,
                                          query.type == "copy"));
}

error::HandlerResult duplicate(std::int32_t id, const DatabaseConnectionExt* db) {
    return done(VirtualDirectory::duplicate(db->read_write, id, std::nullopt));
}

error::HandlerResult create_zeroshot_folder(const DatabaseConnectionExt* db,
                                            CreateZeroshotFolder body) {
    auto id = VirtualDirectory::upsert_zore_folder(db->read_write, body.path);
    if (!id) return std::move(id).error();
    return ok_id_reply(*id);
}

error::HandlerResult create_by_image_folder(const DatabaseConnectionExt* db,
                                            CreateImageFolder body) {
    // Absent fields fall back to kind 0 and not semantic, while `folder` is passed on even when
    // absent.
    auto id = VirtualDirectory::upsert_by_images_folder(db->read_write, body.kind.value_or(0),
                                                        body.id, body.is_semantic.value_or(false),
                                                        body.folder);
    if (!id) return std::move(id).error();
    return ok_id_reply(*id);
}

error::HandlerResult create_with_id(const DatabaseConnectionExt* db, NewWithId body) {
    auto id = VirtualDirectory::create_with_id(db->read_write, body.name, body.id);
    if (!id) return std::move(id).error();
    return ok_id_reply(*id);
}

// The readers given to `with` stand in the order of the handler's parameters, so a change to a
// signature needs the same change here.
Router entry() {
    using read::with;
    Router r;
    r.get("/", with(list, read::pagination, read_filter, read::db));
    r.post("/", with(create, read::db, read_batch));
    r.del("/", with(clean, read::db));
    // The fixed GET paths of one segment stand before "/:id", whose pattern they fit too; keep
    // that order when adding one.
    r.get("/count", with(count, read_filter, read::db));
    r.get("/is_image_indexed", with(is_image_indexed, read::db));
    r.get("/:id", with(find_one, read::path_id, read::db));
    r.put("/:id", with(update, read::db, read::path_id, read_album));
    r.del("/:id", with(remove, read::path_id, read::db));
    r.patch("/:id", with(disable, read::path_id, read::db));
    // A reply to HEAD carries no body over HTTP, so the client has only the status and headers to
    // go by, not the ok message.
    r.head("/:id", with(restore, read::path_id, read::db));
    r.del("/remove/:type", with(virtual_directories_remove_by_type, read_type, read::db));
    // GET does not mean read-only in this table: this route and the files, move and duplicate
    // routes below change data.
    r.get("/clean/:id", with(virtual_directories_clean, read::path_id, read::db));
    r.get("/files/:id", with(update_files, read::path_id, read::db));
    // Album first, image second. Both are 32-bit integers, so swapping the two readers would still
    // compile and act on the wrong records.
    r.del("/image/:dir_id/:id", with(remove_image, read_dir_id, read::path_id, read::db));
    r.get("/move/to", with(move_to, read_action, read::db));
    r.get("/duplicate/:id", with(duplicate, read::path_id, read::db));
    r.post("/zeroshot_folder", with(create_zeroshot_folder, read::db, read_body<CreateZeroshotFolder>));
    r.post("/by_image_folder", with(create_by_image_folder, read::db, read_body<CreateImageFolder>));
    r.post("/create_with_id", with(create_with_id, read::db, read_body<NewWithId>));
    return r;
}

}  // namespace tesvani::server::route::virtual_directories
