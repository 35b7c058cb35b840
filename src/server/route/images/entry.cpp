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
    r.get("/", with(list, read_pagination, read_filter, read_db));
    r.post("/", with(create, read_db, read_image_body));
    r.del("/", with(clean, read_filter, read_db));
    r.head("/", with(restore_all, read_db));
    r.get("/:id", with(find_one, read_path_id, read_db));
    r.put("/:id", with(update, read_db, read_path_id, read_image_body));
    r.del("/:id", with(remove, read_filter, read_path_id, read_db));
    r.patch("/:id", with(disable, read_path_id, read_db));
    r.head("/:id", with(restore, read_path_id, read_db));
    r.get("/count", with(count, read_filter, read_db));
    r.post("/count", with(find_by_ids, read_db, read_id_body));
    r.get("/items/person/:id",
          with(find_by_person_id, read_pagination, read_filter, read_path_id, read_db));
    r.get("/items/dir/:id", with(find_by_dir_id, read_pagination, read_filter, read_dir_query,
                                 read_path_id, read_db));
    r.post("/items/faces",
           with(find_by_faces, read_pagination, read_filter, read_db, read_id_body));
    r.get("/items/color", with(find_by_color, read_filter, read_db));
    r.get("/items/duplicate", with(find_by_duplicate, read_db));
    r.get("/items/duplicates", with(find_by_duplicates, read_db));
    r.get("/keywords", with(find_keywords, read_db));
    r.post("/disable", with(disable_items, read_db, read_id_body));
    r.post("/remove", with(remove_items, read_filter, read_db, read_id_body));
    r.del("/missing", with(delete_missing, read_db));
    // The indexing subsystem's pass tracker takes the place of this reader once it exists.
    r.get("/scan/status", [](Request&) { return status(no_scan_tracker); });
    return r;
}

}  // namespace tesvani::server::route::images
