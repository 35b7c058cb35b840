#include "server/init.h"

#include "server/database_ext.h"

namespace tesvani::server {

namespace init {
utils::Result<std::unique_ptr<DatabaseConnectionExt>> open_database() {
    return std::make_unique<DatabaseConnectionExt>();
}
}  // namespace init

void on_init() {}

}  // namespace tesvani::server
