/*
 * Binds each utility path to its handler and to the readers that produce the handler's arguments.
 * Routes of the micro tasks and of the file edits are collected in routers of their own and then
 * nested under a prefix. The caller receives one finished router by value.
 */
#include "server/route/utils/entry.h"

#include "server/read/common.h"
#include "server/route/utils/combine.h"
#include "server/route/utils/edit.h"
#include "server/route/utils/file.h"
#include "server/route/utils/lookup.h"
#include "server/route/utils/maintenance.h"
#include "server/route/utils/micro_task.h"
#include "server/route/utils/tree.h"

// The table of utility routes. Each row lists its readers in reading order (a body always last)
// and the handler they feed.
namespace tesvani::server::route::utils {

Router entry() {
    Router r;
    // The readers stand in the order of the handler's parameters: combine_images takes db, query
    // and config, and its row lists read::db, read_combine_query and read_combine_config. Changing
    // a handler's signature means changing its row too.
    r.get("/file/read", read::with(file_read, read_file_query));
    r.get("/file/thumbnail", read::with(thumbnail, read_file_query));
    r.get("/colors", read::with(colors, read_palette_query));
    r.post("/place", read::with(place, read_location));
    r.post("/place/names", read::with(place_names, read_place_texts));
    r.get("/rebuild_embbeding", read::with(rebuild_embbeding, read::db));
    r.get("/rebuild_index", read::with(rebuild_index, read::db));
    // Rows without a reader belong to handlers that take no arguments.
    r.get("/refresh_index", read::with(refresh_index));
    r.get("/reset_database", read::with(reset_database));
    r.get("/optimize_database", read::with(optimize_database, read::db));
    r.get("/delete_missing", read::with(delete_missing, read::db));
    r.get("/refused", read::with(refused_photos));
    r.post("/refused/retry", read::with(retry_refused, read_retry_params));
    r.post("/dir_trees", read::with(dir_trees, read::db, read_tree_request));
    r.post("/dir_children", read::with(dir_children, read_tree_params));
    r.get("/home_dir", read::with(home_dir));
    r.post("/combine_images", read::with(combine_images, read::db, read_combine_query, read_combine_config));

    Router microtask;
    microtask.post("/ocr", read::with(ocr, read::db, read_micro_task_params));
    microtask.post("/blur_detect", read::with(blur_detect, read::db, read_micro_task_params));
    microtask.post("/face_crop", read::with(face_crop, read::db, read_micro_task_params));
    // The nested router is moved away here, so its routes must be added above this line. Its /ocr
    // is reached as /microtask/ocr.
    r.nest("/microtask", std::move(microtask));

    Router edit;
    edit.post("/album", read::with(edit_album, read::db, read_edit_album));
    edit.post("/folder", read::with(edit_folder, read::db, read_edit_folder));
    edit.post("/files_rename", read::with(edit_files_rename, read::db, read_rename_files));
    // Takes a task list, unlike the three planning rows above, which take a description of the
    // edit.
    edit.post("/exec", read::with(edit_exec, read::db, read_edit_tasks));
    r.nest("/edit", std::move(edit));
    return r;
}

}  // namespace tesvani::server::route::utils
