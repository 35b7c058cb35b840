/*
 * Reads the bodies of the micro-task routes and turns them into work for the image workers. Text
 * recognition and blur detection share one path: the parameters become content hashes, an empty
 * list ends in a plain ok, and otherwise the worker's run takes the list over and its failure
 * becomes the answer. Face crops skip the database and hand the ids straight to their worker.
 */
#include "server/route/utils/micro_task.h"

#include "database/items/images.h"
#include "image_task/micro_task/blur_detect_worker.h"
#include "image_task/micro_task/face_crop_worker.h"
#include "image_task/micro_task/hash_task.h"
#include "image_task/micro_task/ocr_worker.h"
#include "nn/model_registry.h"
#include "server/database_ext.h"
#include "server/route/utils/body.h"

#include <string>

namespace tesvani::server::route::utils {
namespace {

namespace micro_task = image_task::micro_task;

// The content hashes to work on: every distinct one for `all`, else those of the live images
// with the ids, in their order (two images of one content give its hash twice).
::tesvani::utils::Result<std::vector<std::string>> hashes_of(const DatabaseConnectionExt& db,
                                                             const MicroTaskParams& params) {
    // `all` wins over `id`, so a body with both works on everything. An absent `all` compares
    // unequal to true and counts as false.
    if (params.all == true) return micro_task::hash_task::all_hashes(db.read_only);
    std::vector<std::string> hashes;
    // Neither `all` nor ids is an empty request, not an error: no query runs and queue_hashes
    // answers ok.
    if (!params.id || params.id->empty()) return hashes;
    auto rows = database::items::images::Image::find_by_id_list(*params.id, db.read_only);
    if (!rows) return std::move(rows).error();
    for (auto& row : *rows) hashes.push_back(std::move(row.file_hash));
    return hashes;
}

// `run` takes the hashes over and must return a result that tests false on failure and then
// carries error().
template <typename Run>
error::HandlerResult queue_hashes(const DatabaseConnectionExt& db, const MicroTaskParams& params, Run run) {
    auto hashes = hashes_of(db, params);
    if (!hashes) return std::move(hashes).error();
    if (hashes->empty()) return record::ok();
    if (auto queued = run(std::move(*hashes)); !queued) return std::move(queued).error();
    return record::ok();
}

}  // namespace

::tesvani::utils::Result<MicroTaskParams, error::Error> read_micro_task_params(const Request& request) {
    return object_body<MicroTaskParams>(request, [](const nlohmann::json& body, MicroTaskParams& out) {
        read::optional_field(body, "id", out.id);
        read::optional_field(body, "all", out.all);
    });
}

error::HandlerResult ocr(const DatabaseConnectionExt* db, MicroTaskParams params) {
    return queue_hashes(*db, params, [](std::vector<std::string> h) { return micro_task::ocr_worker::run(std::move(h)); });
}

error::HandlerResult blur_detect(const DatabaseConnectionExt* db, MicroTaskParams params) {
    // Checked before the hashes are looked up, so a missing model is refused even when the request
    // selects nothing.
    auto present = nn::model_registry::require(nn::model_registry::Model::BlurDetector, "Blur detection");
    if (!present) return std::move(present).error();
    return queue_hashes(*db, params,
                        [](std::vector<std::string> h) { return micro_task::blur_detect_worker::run(std::move(h)); });
}

error::HandlerResult face_crop(const DatabaseConnectionExt*, MicroTaskParams params) {
    if (params.all == true) {
        // `all` is passed on as an empty argument, so the check below keeps an empty `id` list
        // from the worker; such a request ends in a plain ok.
        micro_task::face_crop_worker::run({});
    } else if (params.id && !params.id->empty()) {
        micro_task::face_crop_worker::run(*params.id);
    }
    return record::ok();
}

}  // namespace tesvani::server::route::utils
