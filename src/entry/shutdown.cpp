#include "entry/shutdown.h"

#include "database/database.h"
#include "image_task/micro_task/micro_task.h"
#include "image_task/pool/pool.h"
#include "image_task/tagging.h"

namespace tesvani::entry::shutdown {

void run() {
    image_task::pool::shutdown();
    image_task::tagging::stop();
    image_task::micro_task::quit();
    database::database_close_blocking();
}

}  // namespace tesvani::entry::shutdown
