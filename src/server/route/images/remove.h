#pragma once

#include "server/route/images/request.h"

// Removal, soft delete and restore of images. Every step writes through the read-write
// connection; each answers {"message":"ok"}.
namespace tesvani::server::route::images {

//! Removes one image (its file to the desktop trash when the filter says `deleted=true`).
error::HandlerResult remove(database::items::images::Query filter, std::int32_t id,
                            const DatabaseConnectionExt* db);
//! Removes every soft-deleted image; the filter only chooses the trash switch.
error::HandlerResult clean(database::items::images::Query filter, const DatabaseConnectionExt* db);
//! Removes the posted images, then recounts their albums. An empty list is refused.
error::HandlerResult remove_items(database::items::images::Query filter,
                                  const DatabaseConnectionExt* db, IDQuery body);
//! Soft-deletes one image with its faces.
error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db);
//! Soft-deletes the posted images in one transaction.
error::HandlerResult disable_items(const DatabaseConnectionExt* db, IDQuery body);
//! Puts one image back; its faces stay soft-deleted.
error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db);
//! Puts every soft-deleted image back.
error::HandlerResult restore_all(const DatabaseConnectionExt* db);
//! Removes the rows of vanished files, then orphaned faces and album members.
error::HandlerResult delete_missing(const DatabaseConnectionExt* db);

}  // namespace tesvani::server::route::images
