#pragma once

#include "server/error.h"
#include "server/request.h"
#include "utils/error.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The application routes: version, diagnostics, side-server addresses, the model probe, the
// vector-store counts and rebuild, and the update check.
namespace tesvani::server::route::app {

//! Which self-tests and look-ups the diagnostics run; absent counts as false.
struct DependencyQuery {
    std::optional<bool> ort;
    std::optional<bool> weights;
    std::optional<bool> infomap;
};

//! Reads `DependencyQuery` from the query string: only "true" or "false", each at most once.
utils::Result<DependencyQuery, error::Error> read_dependency_query(const Request& request);

//! The environment entries the diagnostics may show, in a fixed order: only listed names.
std::vector<std::pair<std::string, std::string>> shown_environment();

//! The base URLs in `value` split at ";", empty pieces dropped, the rest kept as they are.
std::vector<std::string> split_urls(const std::string& value);

//! GET /version: the version record with the machine summary.
error::HandlerResult version(Request& request);
//! GET /deps: the diagnostics; each self-test runs on its own thread and waits for it.
error::HandlerResult dependencies(DependencyQuery query);
//! GET /sider_serve: the LAN side server's base URLs.
error::HandlerResult sider_serve(Request& request);
//! GET /onnxruntime: loads the image-embedding model and embeds a black picture. Blocks.
error::HandlerResult onnxruntime(Request& request);
//! GET /lancedb/status: row counts of the three vector tables (zeros when counting fails).
error::HandlerResult vector_store_status(Request& request);
//! POST /lancedb/rebuild: rebuilds the vector tables when they do not mirror the database.
error::HandlerResult vector_store_rebuild(Request& request);
//! GET /upgradeable: the newer release of this platform, or {"error": why there is none}.
error::HandlerResult upgradeable(Request& request);

}  // namespace tesvani::server::route::app
