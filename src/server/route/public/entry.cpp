/*
 * Nests the album and utils routers under their prefixes, so that one public mount serves both
 * groups.
 */
#include "server/route/public/entry.h"

#include "server/route/public/album.h"
#include "server/route/public/utils.h"

namespace tesvani::server::route::public_ {

Router entry() {
    Router router;
    router.nest("/album", album::entry());
    router.nest("/utils", utils::entry());
    return router;
}

}  // namespace tesvani::server::route::public_
