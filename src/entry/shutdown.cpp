#include "entry/shutdown.h"

#include "database/database.h"
#include "image_task/classification/process.h"
#include "image_task/micro_task/micro_task.h"
#include "image_task/pool/pool.h"
#include "image_task/tagging.h"
#include "native/task/execute.h"
#include "server/route/images/exif.h"
#include "vector/grouping.h"

namespace tesvani::entry::shutdown {

void run() {
    // A batch of file moves ends whole before anything it needs (the database) closes.
    native::task::quit();
    // Classification is asked to stop first: the pool's shutdown joins its runs and the
    // post-index stage, which runs it too.
    image_task::classification::process::stop();
    vector::grouping::stop();
    image_task::pool::shutdown();
    image_task::tagging::stop();
    image_task::micro_task::quit();
    server::route::images::stop_file_writer();
    database::database_close_blocking();
}

}  // namespace tesvani::entry::shutdown
