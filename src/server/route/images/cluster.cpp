/*
 * Triggers the photo classification and grouping jobs, reports whether a grouping runs, and
 * answers the time and calendar queries from the database. Some triggers first check what their
 * job needs: models through the registry, or stored vectors through a read-only session. They then
 * call the job's run function and reply with a fixed ok body, so the groups themselves do not
 * travel back in the reply. The status handlers ask the same grouping modules through is_running.
 * The time and year handlers instead build their JSON within the request.
 */
#include "server/route/images/cluster.h"

#include "database/connection.h"
#include "database/items/embeddings.h"
#include "database/items/images.h"
#include "database/items/images_similarity.h"
#include "database/items/images_time.h"
#include "image_task/classification/process.h"
#include "nn/model_registry.h"
#include "server/route/images/items.h"
#include "vector/group_by_image.h"
#include "vector/group_by_ocr.h"
#include "vector/group_by_semantics.h"
#include "vector/group_by_text.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tesvani::server::route::images {
namespace {

namespace items = database::items::images;
namespace process = image_task::classification::process;

Reply running_reply(bool running) {
    return Reply::json(running ? R"({"message":"ok","running":true})"
                               : R"({"message":"ok","running":false})");
}

// An indent of -1 gives compact one-line JSON, and the replace handler puts U+FFFD where a string
// is not valid UTF-8. The default handler would throw, so one badly encoded file name would cost
// the whole reply.
std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace registry = nn::model_registry;

}  // namespace

error::HandlerResult color_cluster(ColorQuery query) {
    nlohmann::ordered_json echo;
    // JSON has no NaN or infinity, so such an epsilon is echoed as null, just like an absent one.
    // The key is written either way: a request with only min_samples 5 gets epsilon null,
    // min_cluster_size null and min_samples 5.
    echo["epsilon"] = query.epsilon && std::isfinite(*query.epsilon)
                          ? nlohmann::ordered_json(static_cast<double>(*query.epsilon))
                          : nlohmann::ordered_json(nullptr);
    echo["min_cluster_size"] = query.min_cluster_size ? nlohmann::ordered_json(*query.min_cluster_size)
                                                      : nlohmann::ordered_json(nullptr);
    echo["min_samples"] = query.min_samples ? nlohmann::ordered_json(*query.min_samples)
                                            : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json out;
    out["message"] = "ok";
    out["query"] = std::move(echo);
    return Reply::json(dump(out));
}

error::HandlerResult geo_cluster(GeoQuery query) {
    // A request without reset counts as true; a caller has to send false to get the other mode.
    // The face and similarity triggers below use the same default.
    process::run_geo(query.reset.value_or(true));
    return ok_reply();
}

error::HandlerResult face_cluster(SimilarityQuery query) {
    process::run_face(query.reset.value_or(true));
    return ok_reply();
}

error::HandlerResult similarity_cluster(SimilarityQuery query, const DatabaseConnectionExt* db) {
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto stored = database::items::images::has_features(*session);
    if (!stored) return std::move(stored).error();
    // The test above catches a query that failed, this one a query that worked and found no
    // features. Both return before run_image, so a refused request starts no job.
    if (!*stored) {
        return error::Error(utils::Error(
            "Similar groups compares the image features stored with the photos, and no photo holds any yet"));
    }
    process::run_image(query.reset.value_or(true));
    return ok_reply();
}

error::HandlerResult group_by_text(ZeroShotConfig config) {
    // The labels' texts are compared with the pictures' embeddings: both sides need their model.
    auto present = registry::require({registry::Model::TextEmbedding, registry::Model::Tokenizer,
                                      registry::Model::ImageEmbedding},
                                     "Classification by description");
    if (!present) return std::move(present).error();
    vector::group_by_text::run(config);
    return ok_reply();
}

error::HandlerResult group_by_image(ZeroShotConfig config) {
    // The value declared in the condition stays in scope for the body, so the registry's own error
    // can be moved out as the reply.
    if (auto present = registry::require(registry::Model::ImageFeature, "Grouping by image"); !present) {
        return std::move(present).error();
    }
    vector::group_by_image::run(config);
    return ok_reply();
}

error::HandlerResult group_by_semantics(ZeroShotConfig config, const DatabaseConnectionExt* db) {
    // No model runs in this grouping: the labels' vectors meet the photos' stored ones.
    auto session = db->read_only.acquire();
    if (!session) return std::move(session).error();
    auto stored = database::items::embeddings::has_image_vectors(*session);
    if (!stored) return std::move(stored).error();
    if (!*stored) {
        return error::Error(utils::Error(
            "Grouping by meaning compares the photos' stored image vectors, and the library holds none yet"));
    }
    vector::group_by_semantics::run(config);
    return ok_reply();
}

error::HandlerResult group_by_ocr(ZeroShotConfig config) {
    vector::group_by_ocr::run(config);
    return ok_reply();
}

// The answer holds only for the moment of the call: a job may end or begin before the client reads
// it.
error::HandlerResult group_by_text_status() { return running_reply(vector::group_by_text::is_running()); }
error::HandlerResult group_by_image_status() { return running_reply(vector::group_by_image::is_running()); }
error::HandlerResult group_by_semantics_status() {
    return running_reply(vector::group_by_semantics::is_running());
}
error::HandlerResult group_by_ocr_status() { return running_reply(vector::group_by_ocr::is_running()); }

error::HandlerResult time_cluster(database::items::images::Query filter, TimeQuery query,
                                  const DatabaseConnectionExt* db) {
    auto groups = items::datetime_group(filter, query.group_by, query.round_interval, db->read_write,
                                        items::local_hour_offset());
    if (!groups) return std::move(groups).error();
    auto out = nlohmann::ordered_json::array();
    for (const auto& group : *groups) {
        // ordered_json keeps insertion order, so the order of these assignments is the order of
        // the keys in the reply.
        nlohmann::ordered_json item;
        item["begin"] = group.begin;
        item["end"] = group.end;
        item["times"] = group.times;
        nlohmann::ordered_json image;
        database::entity::images::to_json(image, group.image);
        item["image"] = std::move(image);
        item["count"] = group.count;
        out.push_back(std::move(item));
    }
    return Reply::json(dump(out));
}

error::HandlerResult find_years(const DatabaseConnectionExt* db) {
    nlohmann::json out = nlohmann::json::array();
    // The loop moves each value out of the range that find_years returns, which lives until the
    // loop ends. There is no error branch here; an empty range yields [].
    for (auto& year : items::Image::find_years(db->read_only)) out.push_back(std::move(year.year));
    return Reply::json(out.dump());
}

error::HandlerResult find_by_year(std::int32_t year, const DatabaseConnectionExt* db) {
    auto days = items::Image::find_by_year(year, db->read_only);
    // A failed query goes back as an error, whereas an empty list of days passes this test and
    // gives [].
    if (!days) return std::move(days).error();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& day : *days) {
        nlohmann::ordered_json item;
        item["date"] = day.date;
        item["count"] = day.count;
        out.push_back(std::move(item));
    }
    return Reply::json(dump(out));
}

}  // namespace tesvani::server::route::images
