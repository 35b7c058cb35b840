/*
 * Answers three routes with the same fixed JSON, which `ok` builds, without reading the request.
 */
#include "server/route/backup.h"

namespace tesvani::server::route {

Reply ok() { return Reply::json(R"({"message":"ok"})"); }

error::HandlerResult backup::backup(Request&) { return ok(); }

error::HandlerResult backup::backup_to_disk(Request&) { return ok(); }

error::HandlerResult authorized(Request&) { return ok(); }

}  // namespace tesvani::server::route
