#include "server/route/images/exif.h"

#include "database/items/images.h"
#include "server/route/images/items.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace tesvani::server::route::images {
namespace {

using database::items::images::EditOutcome;
using database::items::images::Image;

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::images";

// One edit writes its files at a time, in the order the requests came, so that two edits of
// one file land in that order; shutdown waits for the one in progress.
class EditTurns {
public:
    //! Runs `edit` in its turn; none once stopped.
    template <typename F>
    std::optional<utils::Result<EditOutcome>> run(F&& edit) {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::nullopt;
        return edit();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

private:
    std::mutex mutex_;  // guards stopped_, held for a whole edit
    bool stopped_ = false;
};

EditTurns& turns() {
    static EditTurns cell;
    return cell;
}

// {"message":"ok"} when every file that had something to write was written; else status 500
// naming the files that were not (their rows keep the edit), with the reason and its kind.
error::HandlerResult outcome_reply(std::optional<utils::Result<EditOutcome>> done) {
    if (!done) return error::status(503, "Shutting down: the metadata edit was not written");
    if (!*done) return std::move(*done).error();
    const EditOutcome& outcome = **done;
    if (outcome.refused.empty()) return ok_reply();
    std::string message =
        fmt::format("Metadata saved in the library but not written to {} of {} files:",
                    outcome.refused.size(), outcome.refused.size() + outcome.written.size());
    nlohmann::ordered_json refused = nlohmann::ordered_json::array();
    for (const auto& file : outcome.refused) {
        message += fmt::format(" {} ({});", file.path, file.reason);
        nlohmann::ordered_json entry;
        entry["id"] = file.id;
        entry["path"] = file.path;
        entry["reason"] = file.reason;
        entry["kind"] = file.kind;
        refused.push_back(std::move(entry));
    }
    message.pop_back();
    utils::log::error(LOG_TARGET, "{}", message);
    // The keys in the order of every other error's body.
    nlohmann::ordered_json body;
    body["message"] = message;
    body["from"] = "server";
    body["written"] = outcome.written;
    body["refused"] = std::move(refused);
    return Reply::json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 500);
}

}  // namespace

void stop_file_writer() { turns().stop(); }

error::HandlerResult update_exif(const DatabaseConnectionExt* db, ExifConfig body) {
    return outcome_reply(turns().run([&] {
        return Image::update_exif(db->read_write, std::move(body.id), body.exif,
                                  body.replace_keywords.value_or(false));
    }));
}

error::HandlerResult clear_exif(const DatabaseConnectionExt* db, IDQuery body) {
    return outcome_reply(
        turns().run([&] { return Image::clear_exif(db->read_write, std::move(body.id)); }));
}

error::HandlerResult update_exif_by_dir_id(const DatabaseConnectionExt* db, ExifConfig body) {
    return outcome_reply(turns().run([&] {
        return Image::update_exif_by_dir_id(db->read_write, body.id, body.exif,
                                            body.replace_keywords.value_or(false));
    }));
}

error::HandlerResult clear_exif_by_dir_id(const DatabaseConnectionExt* db, IDQuery body) {
    return outcome_reply(
        turns().run([&] { return Image::clear_exif_by_dir_id(db->read_write, body.id); }));
}

}  // namespace tesvani::server::route::images
