#pragma once

#include "database/entity/datetime.h"
#include "database/records.h"
#include "server/read/json.h"
#include "server/read/query.h"
#include "server/read/chain.h"
#include "server/read/common.h"
#include "server/route/record.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The record routes every table resource shares: list, count, create, clean, one, update,
// remove, disable and restore, generic over the entity handle and the resource's filter record.
// A resource mounts `Routes<...>::resource()` and replaces or adds the routes of its own.
namespace tesvani::server::route::records {

using read::Read;
using read::with;
inline Read<const DatabaseConnectionExt*> read_db(const Request& request) { return read::db(request); }
inline Read<std::int32_t> read_path_id(const Request& request) { return read::path_id(request); }

//! {"message":"ok"}.
inline Reply ok_reply() { return record::ok(); }

//! Stored texts are not guaranteed UTF-8 (file names): bad bytes are replaced, never fatal.
inline Reply json_reply(const nlohmann::ordered_json& value) { return record::json_reply(value); }

//! A filter record read from the query string through `Filter::from_query`; 400 when it does
//! not fit.
template <typename Filter>
Read<Filter> read_filter(const Request& request) {
    return record::filter<Filter>(request);
}

//! The paging keys of the query string.
inline Read<database::query::pagination::Pagination> read_pagination(const Request& request) {
    return read::pagination(request);
}

//! The HandlerResult of a records-layer step that answers the acknowledgement.
template <typename T>
error::HandlerResult acknowledge(utils::Result<T> result) {
    if (!result) return std::move(result).error();
    return ok_reply();
}

template <typename Entity, typename Filter>
struct Routes {
    using Records = database::records::Records<Entity>;
    using Model = typename Entity::Model;

    static Reply row_reply(const Model& row) { return record::row_reply(row); }

    static Reply rows_reply(const std::vector<Model>& rows) { return record::rows_reply(rows); }

    static error::HandlerResult list(database::query::pagination::Pagination page, Filter filter,
                                     const DatabaseConnectionExt* db) {
        auto session = db->read_only.acquire();
        if (!session) return std::move(session).error();
        auto out = Records::json_rows(static_cast<std::size_t>(page.page_size()));
        if (auto read = Records::find(*session, filter.to_condition(), page, out); !read) {
            return std::move(read).error();
        }
        return Reply::json(std::move(out).take());
    }

    static error::HandlerResult count(Filter filter, const DatabaseConnectionExt* db) {
        auto session = db->read_only.acquire();
        if (!session) return std::move(session).error();
        auto total = Records::count(*session, filter.to_condition());
        if (!total) return std::move(total).error();
        return Reply::json(std::to_string(*total));
    }

    static error::HandlerResult find_one(std::int32_t id, const DatabaseConnectionExt* db) {
        auto session = db->read_only.acquire();
        if (!session) return std::move(session).error();
        auto row = Records::find_one(*session, id);
        if (!row) return std::move(row).error();
        return row_reply(*row);
    }

    //! Writes the body's columns to the row of the path id, stamping `updated_at`.
    template <typename Body>
    static error::HandlerResult update(const DatabaseConnectionExt* db, std::int32_t id,
                                       Body body) {
        auto row = body.to_model();
        row.id = id;
        row.updated_at = std::optional(database::entity::DateTime::now_utc());
        auto session = db->read_write.acquire();
        if (!session) return std::move(session).error();
        return acknowledge(Records::update(*session, row));
    }

    static error::HandlerResult remove(std::int32_t id, const DatabaseConnectionExt* db) {
        return acknowledge(Records::remove(db->read_write, id));
    }

    static error::HandlerResult disable(std::int32_t id, const DatabaseConnectionExt* db) {
        return acknowledge(Records::disable(db->read_write, id));
    }

    static error::HandlerResult restore(std::int32_t id, const DatabaseConnectionExt* db) {
        return acknowledge(Records::restore(db->read_write, id));
    }

    //! Purges the disabled rows.
    static error::HandlerResult clean(const DatabaseConnectionExt* db) {
        Filter disabled;
        disabled.deleted = true;
        return acknowledge(Records::remove_by(db->read_write, disabled.to_condition()));
    }

    //! The pattern's routes; `create` and `update` are the resource's own.
    static Resource resource() {
        Resource r;
        r.list = with(list, read_pagination, read_filter<Filter>, read_db);
        r.count = with(count, read_filter<Filter>, read_db);
        r.clean = with(clean, read_db);
        r.find_one = with(find_one, read_path_id, read_db);
        r.remove = with(remove, read_path_id, read_db);
        r.disable = with(disable, read_path_id, read_db);
        r.restore = with(restore, read_path_id, read_db);
        return r;
    }
};

}  // namespace tesvani::server::route::records
