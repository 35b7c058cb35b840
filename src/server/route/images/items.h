#pragma once

#include "server/route/images/request.h"

// The routes on image rows: list, find one, count, find by ids, create, update.
namespace tesvani::server::route::images {

//! One page of rows matching the filter (read-only connection).
error::HandlerResult list(database::query::pagination::Pagination page,
                          database::items::images::Query filter, const DatabaseConnectionExt* db);
//! The row of the id, soft-deleted or not, with every column.
error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db);
//! The number of rows matching the filter, as a bare integer.
error::HandlerResult count(database::items::images::Query filter, const DatabaseConnectionExt* db);
//! The live rows of the posted ids, by path.
error::HandlerResult find_by_ids(const DatabaseConnectionExt* db, IDQuery body);
//! Inserts the record; answers {"id": N}.
error::HandlerResult create(const DatabaseConnectionExt* db, database::items::images::Image body);
//! Rewrites the row of the id with the record; answers {"message":"ok"}.
error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id,
                            database::items::images::Image body);

//! {"message":"ok"}.
Reply ok_reply();
//! A bare JSON array of image rows.
Reply rows_reply(const std::vector<database::entity::images::Model>& rows);

}  // namespace tesvani::server::route::images
