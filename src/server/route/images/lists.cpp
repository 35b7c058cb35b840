/*
 * Answers the read-only list routes. The list handlers acquire a session on `db->read_only`, run
 * one query and hand the rows to `rows_reply`. They part ways when no session can be had: the
 * album list and the full duplicates list return the error, while the others answer as if nothing
 * matched. Scan progress needs no database: `index_pass_tracker` copies the live counters, and
 * `status` renders whatever tracker it is given.
 */
#include "server/route/images/lists.h"

#include "database/connection.h"
#include "database/items/images_lists.h"
#include "image_meta/color.h"
#include "image_task/status.h"
#include "server/route/images/items.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tesvani::server::route::images {
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::images";
// The colour search logs under the record layer's target, so a log filter set to the route target
// misses that line.
constexpr std::string_view RECORDS_LOG_TARGET = "tesvani_lib::database::items::images";

using database::items::images::Image;
namespace items = database::items::images;

// A float written with at least one decimal, as the colour log line shows it.
std::string decimal(double value) {
    // 120 ends up as "120.0", while 0.5 and 1e+20 stay as they are. The `n` in the set also
    // catches "nan" and "inf", which must not get a ".0".
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

error::HandlerResult find_by_person_id(database::query::pagination::Pagination page,
                                       database::items::images::Query filter, std::int32_t id,
                                       const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return rows_reply({});
    return rows_reply(Image::find_by_person_id(filter, page, id, *session));
}

error::HandlerResult find_by_dir_id(database::query::pagination::Pagination page,
                                    database::items::images::Query filter, FindDirIdQuery dir,
                                    std::int32_t id, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    // An absent `by_hash` counts as false.
    auto rows = items::find_by_vfs_dir_id(filter, page, id, dir.by_hash.value_or(false), *session);
    if (!rows) return std::move(rows).error();
    return rows_reply(*rows);
}

error::HandlerResult find_by_faces(database::query::pagination::Pagination page,
                                   database::items::images::Query filter,
                                   const DatabaseConnectionExt* db, IDQuery body) {
    auto session = db->read_only.acquire();
    if (!session) return rows_reply({});
    return rows_reply(items::find_by_faces(filter, page, body.id, *session));
}

error::HandlerResult find_by_color(database::items::images::Query filter,
                                   const DatabaseConnectionExt* db) {
    // Checked first, because the next line dereferences the optional.
    if (!filter.color) return error::Error(utils::Error("color is required"));
    auto [hex, hsl] = image_meta::color::hex_color(*filter.color);
    utils::log::info(RECORDS_LOG_TARGET, "find_by_color: [{}, {}, {}]", decimal(hsl[0]),
                     decimal(hsl[1]), decimal(hsl[2]));
    auto session = db->read_only.acquire();
    if (!session) return rows_reply({});
    // Of the filter, only `color` and `deleted` count here; its other fields do not reach the
    // query.
    return rows_reply(
        items::find_by_color(items::SnappedColour::of(hsl), filter.deleted.value_or(false), *session));
}

error::HandlerResult find_by_duplicate(const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return rows_reply({});
    return rows_reply(Image::duplicate(*session));
}

error::HandlerResult find_by_duplicates(const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto rows = items::duplicates(*session);
    if (!rows) return std::move(rows).error();
    return rows_reply(*rows);
}

error::HandlerResult find_keywords(const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    std::vector<std::string> words;
    if (session) words = items::keywords(*session);
    // Keywords may hold bytes that are not valid UTF-8. The `replace` handler swaps them for
    // U+FFFD, where the default handler would throw. Without a session `words` is still empty and
    // the reply is `[]`.
    return Reply::json(nlohmann::json(words).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace));
}

std::optional<ScanStatus> index_pass_tracker() {
    auto counters = image_task::status::status();
    if (!counters) return std::nullopt;
    return ScanStatus{counters->total, counters->retain, counters->running};
}

error::HandlerResult status(const ScanTracker& tracker) {
    ScanStatus out;
    // An empty `std::function` throws when called, so the tracker is tested first. With no tracker
    // or no counters, `out` keeps its defaults, nothing is logged and the reply is
    // {"total":0,"retain":0,"running":false}.
    if (auto current = tracker ? tracker() : std::nullopt) {
        out = *current;
        utils::log::info(LOG_TARGET, "任务数: {}\n运行中: {}\n待处理: {}", out.total, out.running,
                         out.retain);
    }
    return Reply::json(fmt::format(R"({{"total":{},"retain":{},"running":{}}})", out.total,
                                   out.retain, out.running));
}

}  // namespace tesvani::server::route::images
