#include "server/route/entry.h"

#include "server/route/app/entry.h"
#include "server/route/backup.h"
#include "server/route/faces.h"
#include "server/route/folders.h"
#include "server/route/images/entry.h"
#include "server/route/kv.h"
#include "server/route/persons.h"
#include "server/route/task.h"
#include "server/route/upload.h"
#include "server/route/utils/entry.h"
#include "server/route/virtual_directories.h"
#include "server/route/virtual_files.h"

// The one table of /api routes. Every handler is one hop from its row; resource routers follow
// the pattern list/create/clean on "/", find_one/update/remove/disable/restore on "/:id" and count
// on "/count". Routers of subsystems that are not built yet are absent.
namespace tesvani::server::route {

Router entry() {
    Router api;
    api.get("/authorized", authorized);

    api.nest("/app", app::entry());

    Router backup_router;
    backup_router.get("/", backup::backup);
    backup_router.get("/to/disk", backup::backup_to_disk);
    api.nest("/backup", std::move(backup_router));

    api.nest("/faces", faces::entry());
    api.nest("/folders", folders::entry());

    api.nest("/images", images::entry());
    api.nest("/kv", kv::entry());
    api.nest("/persons", persons::entry());
    api.nest("/task", task::entry());
    api.nest("/virtual_directories", virtual_directories::entry());
    api.nest("/virtual_files", virtual_files::entry());

    Router upload_router;
    upload_router.on(Method::Post, "/file", upload::upload_file,
                     RouteOptions{.blocking = true, .spool_folder = upload::spool_folder});
    api.nest("/upload", std::move(upload_router));

    api.nest("/utils", utils::entry());

    return api;
}

}  // namespace tesvani::server::route
