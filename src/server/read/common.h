#pragma once

#include "database/query/pagination.h"
#include "server/database_ext.h"
#include "server/read/chain.h"
#include "server/read/query.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The readers every route group shares: paging, the path id, the database extension and typed
// filters of the query string.
namespace tesvani::server::read {

//! The paging keys (`page`, `limit`, `order_by`) of the query string.
Read<database::query::pagination::Pagination> pagination(const Request& request);
//! The path id (a signed 32-bit integer).
Read<std::int32_t> path_id(const Request& request);
//! The database extension; it must outlive the request.
Read<const DatabaseConnectionExt*> db(const Request& request);
//! The 400 error of a query string that does not fit its record.
error::Error query_refusal(const utils::Error& error);

//! A query record read by `Parse` from the decoded pairs of the query string; 400 on failure.
template <typename T,
          utils::Result<T> (*Parse)(const std::vector<std::pair<std::string, std::string>>&)>
Read<T> query_record(const Request& request) {
    auto query = Query::of(request);
    if (!query) return std::move(query).error();
    auto record = Parse(query->pairs());
    if (!record) return query_refusal(record.error());
    return std::move(*record);
}

}  // namespace tesvani::server::read
