/*
 * Builds the table that ties a method and a path under the mount point to a handler. read::with
 * joins a handler with readers that draw its arguments from the request; the results go to the
 * handler in the order the readers are listed, so that order has to match the handler's
 * parameters. Status rows use plain lambdas because they need nothing from the request. Several
 * paths serve different handlers by method alone, so a row is identified by both together.
 */
#include "server/route/images/entry.h"

#include "server/route/images/cluster.h"
#include "server/route/images/exif.h"
#include "server/route/images/export.h"
#include "server/route/images/items.h"
#include "server/route/images/lists.h"
#include "server/route/images/remove.h"
#include "server/route/images/request.h"
#include "server/route/images/search.h"
#include "server/route/images/tagging.h"

// The table of image routes. Each row lists its readers in reading order (a body always last)
// and the handler they feed.
namespace tesvani::server::route::images {
namespace {

// Turns the :year segment into the number find_by_year takes; /datetime/year/2021 yields 2021. The
// wrapper is needed because a reader in the table is given only the request, while path_i32 also
// wants the name of the segment.
Read<std::int32_t> path_year(const Request& request) { return read::path_i32(request, "year"); }

}  // namespace

Router entry() {
    Router r;
    r.get("/", read::with(list, read::pagination, read_filter, read::db));
    r.post("/", read::with(create, read::db, read_image_body));
    r.del("/", read::with(clean, read_filter, read::db));
    // HEAD has a handler of its own here and on /:id, so such a request is not a GET without a
    // body: it calls restore_all or restore.
    r.head("/", read::with(restore_all, read::db));
    r.get("/:id", read::with(find_one, read::path_id, read::db));
    r.put("/:id", read::with(update, read::db, read::path_id, read_image_body));
    r.del("/:id", read::with(remove, read_filter, read::path_id, read::db));
    r.patch("/:id", read::with(disable, read::path_id, read::db));
    r.head("/:id", read::with(restore, read::path_id, read::db));
    // This path also fits the pattern /:id registered above, so the row relies on the router
    // preferring a fixed segment to a parameter, whatever the order of registration.
    r.get("/count", read::with(count, read_filter, read::db));
    r.post("/count", read::with(find_by_ids, read::db, read_id_body));
    r.get("/items/person/:id",
          read::with(find_by_person_id, read::pagination, read_filter, read::path_id, read::db));
    r.get("/items/dir/:id", read::with(find_by_dir_id, read::pagination, read_filter, read_dir_query,
                                 read::path_id, read::db));
    r.post("/items/face_features", read::with(find_by_face_features, read_filter,
                                              read::pagination, read::db, read_feature_body));
    r.post("/items/faces",
           read::with(find_by_faces, read::pagination, read_filter, read::db, read_id_body));
    r.get("/items/color", read::with(find_by_color, read_filter, read::db));
    r.get("/items/duplicate", read::with(find_by_duplicate, read::db));
    r.get("/items/duplicates", read::with(find_by_duplicates, read::db));
    r.get("/items/search/content",
          read::with(find_by_search, read_search_query, read_filter, read::db));
    r.post("/items/search/face", read::with(find_by_face, read_filter, read::db, read_feature_body));
    r.get("/items/similarity",
          read::with(find_by_similarity, read_similarity_query, read_filter, read::db));
    r.get("/items/similarity/:hash",
          read::with(search_by_similarity, read_filter, read_path_hash, read::db));
    r.get("/keywords", read::with(find_keywords, read::db));
    r.post("/export", read::with(export_images, read::db, read_export_body));
    r.post("/disable", read::with(disable_items, read::db, read_id_body));
    r.post("/remove", read::with(remove_items, read_filter, read::db, read_id_body));
    r.del("/missing", read::with(delete_missing, read::db));
    // The tracker is looked at on each request, not while the table is built, because the call
    // sits inside the lambda.
    r.get("/scan/status", [](Request&) { return status(index_pass_tracker); });
    r.post("/tagging", read::with(tagging, read_tagging_body));
    r.del("/tagging", read::with(remove_tags, read_tagging_query, read::db));
    r.post("/reset", read::with(reset, read::db, read_identifiers_body));
    r.patch("/update_processed_all", read::with(update_processed_all, read::db));
    r.patch("/update_meta", read::with(update_meta, read::db));
    // Only the method separates this row from GET /items/similarity/:hash; a GET on the same path
    // would take "feature" as the hash.
    r.post("/items/similarity/feature",
           read::with(search_by_similarity_feature, read_filter, read::db, read_feature_body));
    r.get("/items/similarity/location/:hash",
          read::with(search_by_similarity_location, read_filter, read_path_hash, read::db));

    // The face, geo and similarity rows start jobs although they are GETs, so a repeated or
    // prefetched request can have effects. The color row only echoes its parameters, and the time
    // row computes its answer within the request.
    r.get("/cluster/color", read::with(color_cluster, read_color_query));
    r.get("/cluster/face", read::with(face_cluster, read_similarity_query));
    r.get("/cluster/geo", read::with(geo_cluster, read_geo_query));
    r.get("/cluster/similarity", read::with(similarity_cluster, read_similarity_query, read::db));
    r.get("/cluster/time", read::with(time_cluster, read_filter, read_time_query, read::db));
    r.post("/cluster/zeroshot", read::with(group_by_text, read_zero_shot_body));
    r.get("/cluster/zeroshot/status", [](Request&) { return group_by_text_status(); });
    r.post("/cluster/by_image", read::with(group_by_image, read_zero_shot_body));
    r.get("/cluster/by_image/status", [](Request&) { return group_by_image_status(); });
    // This is the one grouping trigger that needs the connection, as group_by_semantics looks for
    // stored vectors before starting. The body reader stands first because the handler takes the
    // config before the connection.
    r.post("/cluster/by_semantics", read::with(group_by_semantics, read_zero_shot_body, read::db));
    r.get("/cluster/by_semantics/status", [](Request&) { return group_by_semantics_status(); });
    r.post("/cluster/by_ocr", read::with(group_by_ocr, read_zero_shot_body));
    r.get("/cluster/by_ocr/status", [](Request&) { return group_by_ocr_status(); });

    // POST writes metadata and PUT clears it. These four handlers share one lock in exif.cpp, held
    // for a whole edit, so an edit of an album also holds up an edit of single images; after
    // stop_file_writer they answer 503.
    r.post("/exif/id", read::with(update_exif, read::db, read_exif_body));
    r.put("/exif/id", read::with(clear_exif, read::db, read_id_body));
    r.post("/exif/dir", read::with(update_exif_by_dir_id, read::db, read_exif_body));
    r.put("/exif/dir", read::with(clear_exif_by_dir_id, read::db, read_id_body));
    r.get("/datetime/years", read::with(find_years, read::db));
    r.get("/datetime/year/:year", read::with(find_by_year, path_year, read::db));
    r.get("/embedding/image", read::with(image_embedding_retry, read::db));
    return r;
}

}  // namespace tesvani::server::route::images
