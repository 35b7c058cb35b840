/*
 * Maps the removal, soft-delete and restore routes to calls on the record layer, writing through
 * `db->read_write`. The outcome goes through `done`, which gives either the error or the plain ok
 * reply. Permanent removals by id, by list or of all marked images also take the trash switch from
 * the filter.
 */
#include "server/route/images/remove.h"

#include "database/connection.h"
#include "database/items/faces.h"
#include "database/items/images_lists.h"
#include "database/items/virtual_files.h"
#include "server/route/images/items.h"

namespace tesvani::server::route::images {
namespace {

using database::items::images::Image;

// Files go to the desktop trash only when the request names the recycle bin.
bool trash_switch(const database::items::images::Query& filter) {
    // Here `deleted` does not select rows; it is only a switch, and leaving it out means false.
    return filter.deleted.value_or(false);
}

// Takes the result by value so that its error can be moved into the reply.
error::HandlerResult done(utils::Result<void> result) {
    if (!result) return std::move(result).error();
    return ok_reply();
}


}  // namespace

error::HandlerResult remove(database::items::images::Query filter, std::int32_t id,
                            const DatabaseConnectionExt* db) {
    return done(Image::delete_committed(db->read_write, id, trash_switch(filter)));
}

error::HandlerResult clean(database::items::images::Query filter, const DatabaseConnectionExt* db) {
    return done(Image::delete_all_marked(db->read_write, trash_switch(filter)));
}

error::HandlerResult remove_items(database::items::images::Query filter,
                                  const DatabaseConnectionExt* db, IDQuery body) {
    return done(Image::delete_ids(db->read_write, body.id, trash_switch(filter)));
}

error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db) {
    // `disable_ext` works on an open session, so `transaction` supplies one and groups its writes.
    return done(db->read_write.transaction(
        [id](database::Session& tx) { return Image::disable_ext(tx, id); }));
}

error::HandlerResult disable_items(const DatabaseConnectionExt* db, IDQuery body) {
    return done(Image::disable_ids(db->read_write, body.id));
}

error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    return done(database::items::images::restore(id, *session));
}

error::HandlerResult restore_all(const DatabaseConnectionExt* db) {
    auto session = db->read_write.acquire();
    if (!session) return std::move(session).error();
    return done(database::items::images::restore_all(*session));
}

error::HandlerResult delete_missing(const DatabaseConnectionExt* db) {
    // Images go first, since removing them can orphan the faces and album members swept next. The
    // first failure ends the request, and no transaction opened here spans the three steps.
    if (auto r = Image::delete_missing(db->read_write); !r) return std::move(r).error();
    if (auto r = database::items::faces::Face::delete_missing(db->read_write); !r) {
        return std::move(r).error();
    }
    return done(database::items::virtual_files::VirtualFile::delete_missing(db->read_write));
}

}  // namespace tesvani::server::route::images
