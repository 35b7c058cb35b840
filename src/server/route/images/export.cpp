/*
 * Copies the files of chosen images into a folder or packs them into an archive, and starts the
 * embedding backfill. export_images looks up the paths of the posted ids, settles the target, then
 * takes the folder or the archive branch depending on whether zip is set. Both branches fill one
 * list of pictures that were not re-encoded, which is added to the reply only on success.
 */
#include "server/route/images/export.h"

#include "database/items/images.h"
#include "image_task/pool/common/embedding.h"
#include "utils/dir.h"
#include "utils/export.h"
#include "utils/time.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tesvani::server::route::images {

error::HandlerResult export_images(const DatabaseConnectionExt* db, ExportConfig body) {
    std::vector<std::string> files;
    if (auto rows = database::items::images::Image::find_by_id_list(body.id, db->read_only)) {
        files.reserve(rows->size());
        for (auto& row : *rows) files.push_back(std::move(row.path));
    }
    // A browser export always ends in the archive branch: zip is filled in when absent, for
    // example export_1700000000 at that second of the Unix clock, and the target folder sent by
    // the client is overwritten.
    if (body.browser.value_or(false)) {
        if (!body.zip) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch());
            body.zip = fmt::format("export_{}", seconds.count());
        }
        body.to = utils::dir::cache("./temp").generic_string();
    }

    nlohmann::ordered_json reply;
    reply["message"] = "ok";
    std::vector<utils::export_::Failure> unconverted;
    // The files that went in as they are although a re-encode was asked, named beside the path.
    const auto name_unconverted = [&] {
        if (unconverted.empty()) return;
        auto& list = reply["unconverted"] = nlohmann::ordered_json::array();
        for (const auto& one : unconverted) list.push_back({{"file", one.file}, {"reason", one.reason}});
    };
    if (!body.zip) {
        const auto failed = utils::export_::copy_files_to_dir(files, body.to, body.option, &unconverted);
        // A caller must not read "ok" when a file did not arrive: the reply names each one.
        if (!failed.empty()) {
            std::string names;
            for (const auto& failure : failed) {
                names += fmt::format("{}{} ({})", names.empty() ? "" : ", ", failure.file, failure.reason);
            }
            // The total counts the rows found, not the ids posted: 5 ids with 4 live rows and one
            // failed copy read "1 of the 4".
            return error::Error(utils::Error(
                fmt::format("{} of the {} images could not be exported: {}", failed.size(), files.size(), names)));
        }
        reply["path"] = nullptr;
        name_unconverted();
        return Reply::json(reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    // An absent zip has already gone the folder way, so only a zip that is present but empty gets
    // the name from file_name_today.
    const std::string name = body.zip->empty() ? utils::file_name_today() : *body.zip;
    auto archive = utils::export_::copy_files_to_zip(std::move(files), name, body.to, body.option, nullptr,
                                                     {.stop = {}, .unconverted = &unconverted});
    if (!archive) return std::move(archive).error();
    reply["path"] = *archive;
    name_unconverted();
    return Reply::json(reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

error::HandlerResult image_embedding_retry(const DatabaseConnectionExt* db) {
    auto retain = image_task::pool::common::embedding::start(db->read_write);
    if (!retain) return std::move(retain).error();
    // Doubled braces are fmt's escape for one literal brace: a retain of 12 gives
    // {"message":"ok","retain":12}.
    return Reply::json(fmt::format(R"({{"message":"ok","retain":{}}})", *retain));
}

}  // namespace tesvani::server::route::images
