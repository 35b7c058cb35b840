#pragma once

#include "server/route/images/request.h"

// Export of chosen images into a folder or an archive.
namespace tesvani::server::route::images {

//! Copies (or re-encodes) the live images of the ids into `to`, or packs them into the archive
//! `zip`; the browser variant writes the archive into the temporary export folder. Answers
//! {"message":"ok","path":P}, P the archive's path or null.
error::HandlerResult export_images(const DatabaseConnectionExt* db, ExportConfig body);

}  // namespace tesvani::server::route::images
