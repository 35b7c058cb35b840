#include "server/route/images/entry.h"

#include "server/route/images/items.h"
#include "server/route/images/lists.h"
#include "server/route/images/remove.h"
#include "server/route/images/request.h"

// The table of image routes. Each row lists its readers in reading order (a body always last)
// and the handler they feed.
namespace tesvani::server::route::images {

Router entry() {
    Router r;
    r.get("/", read::with(list, read::pagination, read_filter, read::db));
    r.post("/", read::with(create, read::db, read_image_body));
    r.del("/", read::with(clean, read_filter, read::db));
    r.head("/", read::with(restore_all, read::db));
    r.get("/:id", read::with(find_one, read::path_id, read::db));
    r.put("/:id", read::with(update, read::db, read::path_id, read_image_body));
    r.del("/:id", read::with(remove, read_filter, read::path_id, read::db));
    r.patch("/:id", read::with(disable, read::path_id, read::db));
    r.head("/:id", read::with(restore, read::path_id, read::db));
    r.get("/count", read::with(count, read_filter, read::db));
    r.post("/count", read::with(find_by_ids, read::db, read_id_body));
    r.get("/items/person/:id",
          read::with(find_by_person_id, read::pagination, read_filter, read::path_id, read::db));
    r.get("/items/dir/:id", read::with(find_by_dir_id, read::pagination, read_filter, read_dir_query,
                                 read::path_id, read::db));
    r.post("/items/faces",
           read::with(find_by_faces, read::pagination, read_filter, read::db, read_id_body));
    r.get("/items/color", read::with(find_by_color, read_filter, read::db));
    r.get("/items/duplicate", read::with(find_by_duplicate, read::db));
    r.get("/items/duplicates", read::with(find_by_duplicates, read::db));
    r.get("/keywords", read::with(find_keywords, read::db));
    r.post("/disable", read::with(disable_items, read::db, read_id_body));
    r.post("/remove", read::with(remove_items, read_filter, read::db, read_id_body));
    r.del("/missing", read::with(delete_missing, read::db));
    // The indexing subsystem's pass tracker takes the place of this reader once it exists.
    r.get("/scan/status", [](Request&) { return status(no_scan_tracker); });
    return r;
}

}  // namespace tesvani::server::route::images
