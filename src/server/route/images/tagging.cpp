/*
 * Turns image maintenance requests into calls on the tagging task and the image rows, and maps
 * each result to a reply. Tagging goes through image_task alone, while the other handlers write
 * through the read_write side of the connection. A failed call ends its handler with that error,
 * so the later steps do not run.
 */
#include "server/route/images/tagging.h"

#include "database/items/images.h"
#include "database/items/images_tags.h"
#include "image_task/scan.h"
#include "image_task/tagging.h"
#include "server/route/images/items.h"

namespace tesvani::server::route::images {

using database::items::images::Image;

error::HandlerResult tagging(TaggingConfig config) {
    auto active = image_task::tagging::run(
        image_task::tagging::TaggingConfig{std::move(config.paths), config.is_chinese, std::move(config.path)});
    if (!active) return std::move(active).error();
    return Reply::json(*active ? R"({"message":"ok","tagging":true})" : R"({"message":"ok","tagging":false})");
}

error::HandlerResult remove_tags(TaggingConfig config, const DatabaseConnectionExt* db) {
    std::optional<std::vector<std::string>> folders = std::move(config.paths);
    // The single path is a fallback only when no list was given: an empty list still counts as
    // given and is passed on as it is.
    if (!folders && config.path) folders = std::vector<std::string>{*config.path};
    auto done = database::items::images::remove_tags(db->read_write, folders);
    if (!done) return std::move(done).error();
    return ok_reply();
}

error::HandlerResult reset(const DatabaseConnectionExt* db, database::query::IdentifiersBody body) {
    if (body.id.empty()) return ok_reply();
    auto done = Image::reset_analysis(db->read_write, body.id);
    if (!done) return std::move(done).error();
    // Asked for only once the reset has succeeded, so the pass finds the rows already reset; an
    // empty id list has returned earlier and asks for none.
    image_task::request_full_pass();
    return ok_reply();
}

error::HandlerResult update_processed_all(const DatabaseConnectionExt* db) {
    auto done = Image::update_processed_all(db->read_write);
    if (!done) return std::move(done).error();
    return ok_reply();
}

error::HandlerResult update_meta(const DatabaseConnectionExt* db) {
    auto done = Image::update_meta(db->read_write);
    if (!done) return std::move(done).error();
    return ok_reply();
}

}  // namespace tesvani::server::route::images
