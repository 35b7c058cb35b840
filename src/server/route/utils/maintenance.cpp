#include "server/route/utils/maintenance.h"

#include "database/database.h"
#include "database/items/faces.h"
#include "database/items/images.h"
#include "database/items/virtual_files.h"
#include "image_task/classification/reset.h"
#include "image_task/pool/crash_guard.h"
#include "image_task/scan.h"
#include "image_task/status.h"
#include "image_task/tracker.h"
#include "server/database_ext.h"
#include "server/route/record.h"
#include "server/route/utils/body.h"
#include "utils/log.h"
#include "vector/image_embedding.h"

#include <optional>

namespace tesvani::server::route::utils {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::utils";

// A fresh pass over every library folder, even while one is recorded as running; the pass
// runs on the indexing threads, so the answer does not wait for it.
void start_full_pass() {
    image_task::tracker::reset_tracker(true);
    image_task::scan(true);
}

// After a reset the groups are rebuilt by the pass, also when it finds every file known.
void start_rebuilding_pass() {
    image_task::status::owe_grouping();
    start_full_pass();
}

}  // namespace

error::HandlerResult refresh_index() {
    start_full_pass();
    return record::ok();
}

error::HandlerResult rebuild_index(const DatabaseConnectionExt* db) {
    if (auto done = image_task::classification::reset::index(db->read_write); !done) return std::move(done).error();
    start_rebuilding_pass();
    return record::ok();
}

error::HandlerResult rebuild_embbeding(const DatabaseConnectionExt* db) {
    namespace reset = image_task::classification::reset;
    if (auto done = reset::index(db->read_write); !done) return std::move(done).error();
    if (auto done = reset::embbeding(db->read_write); !done) return std::move(done).error();
    start_rebuilding_pass();
    return record::ok();
}

error::HandlerResult reset_database() {
    if (auto done = database::reset(); !done) return std::move(done).error();
    // The id counters start again, so the store's rows would stand for the next photos indexed.
    if (auto done = vector::image_embedding::reset(); !done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult optimize_database(const DatabaseConnectionExt* db) {
    if (auto done = database::optimize(db->read_write); !done) return std::move(done).error();
    return record::ok();
}

error::HandlerResult delete_missing(const DatabaseConnectionExt* db) {
    using Step = ::tesvani::utils::Result<void> (*)(const database::Connection&);
    // Faces and members are matched against the images left, so the image step goes first; a
    // failed step must not keep the later ones from running.
    const std::pair<const char*, Step> steps[] = {
        {"images", &database::items::images::Image::delete_missing},
        {"faces", &database::items::faces::Face::delete_missing},
        {"virtual_files", &database::items::virtual_files::VirtualFile::delete_missing},
    };
    std::optional<::tesvani::utils::Error> first;
    for (const auto& [name, step] : steps) {
        auto done = step(db->read_write);
        if (done) continue;
        ::tesvani::utils::log::error(LOG_TARGET, "delete missing {}: {}", name, done.error().describe());
        if (!first) first = std::move(done).error();
    }
    if (first) return std::move(*first);
    return record::ok();
}

::tesvani::utils::Result<RetryParams, error::Error> read_retry_params(const Request& request) {
    return object_body<RetryParams>(request,
                                    [](const nlohmann::json& body, RetryParams& out) { read::optional_field(body, "paths", out.paths); });
}

error::HandlerResult refused_photos() {
    return record::json_reply(nlohmann::ordered_json{{"paths", image_task::pool::crash_guard::refused()}});
}

error::HandlerResult retry_refused(RetryParams params) {
    const auto retried = image_task::pool::crash_guard::retry(params.paths.value_or(std::vector<std::string>{}));
    // Their rows are still unanalysed: a pass over the library takes them again.
    if (retried > 0) image_task::request_full_pass();
    return record::json_reply(nlohmann::ordered_json{{"retried", retried}});
}

}  // namespace tesvani::server::route::utils
