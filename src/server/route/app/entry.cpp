/*
 * Builds the router that maps application paths to their handlers. Handlers that take a Request
 * are registered directly, while those that take parsed parameters are wrapped by with(), which
 * pairs them with the functions that read those parameters from the request. The desktop routes
 * are collected in a second router and then mounted under one prefix.
 */
#include "server/route/app/entry.h"

#include "server/read/common.h"
#include "server/read/json.h"
#include "server/route/app/desktop.h"
#include "server/route/app/info.h"
#include "server/route/app/probes.h"
#include "server/route/record.h"

// The table of application and desktop-bridge routes; each row lists its readers in reading
// order (a body last) and the handler they feed.
namespace tesvani::server::route::app {
namespace {

using read::with;

template <typename T>
utils::Result<T, error::Error> body(const Request& request) {
    // Fixes the record type, so that a row can name body<T> as a reader taking just the request.
    return read::json_body<T>(request);
}

utils::Result<desktop::ImageParam, error::Error> image_param(const Request& request) {
    return record::body<desktop::ImageParam>(request, {"image"});
}

}  // namespace

Router entry() {
    Router r;
    r.get("/version", version);
    r.get("/deps", with(dependencies, read_dependency_query));
    r.get("/sider_serve", sider_serve);
    r.get("/onnxruntime", onnxruntime);
    r.get("/upgradeable", upgradeable);
    r.get("/lancedb/status", vector_store_status);
    r.post("/lancedb/rebuild", vector_store_rebuild);

    Router bridge;
    bridge.post("/open", with(desktop::open, read::db, body<desktop::OpenParams>));
    bridge.post("/open_log_file", with(desktop::open_log_file, body<desktop::OpenLogFileParams>));
    bridge.post("/open_data_dir", desktop::open_data_dir);
    bridge.post("/copy", with(desktop::copy, body<desktop::CopyParams>));
    bridge.post("/first_dir", with(desktop::first_dir, body<desktop::FirstDirParams>));
    bridge.post("/get_face", with(desktop::get_face, image_param));
    bridge.post("/get_features", with(desktop::get_features, image_param));
    bridge.post("/file_features",
                with(desktop::file_features, desktop::read_file_features_query, desktop::read_form));
    // desktop::exit() does not return, so the lambda needs no return statement; its result type is
    // spelled out because a handler must have one.
    bridge.post("/exit", [](Request&) -> error::HandlerResult { desktop::exit(); });
    // The prefix is put before each bridge path, so "/open" is reached as "/tauri/open" within
    // this router.
    r.nest("/tauri", std::move(bridge));
    return r;
}

}  // namespace tesvani::server::route::app
