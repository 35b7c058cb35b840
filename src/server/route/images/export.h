#pragma once

#include "server/route/images/request.h"

// Export of chosen images into a folder or an archive, and the embedding backfill.
namespace tesvani::server::route::images {

//! Copies (or re-encodes) the live images of the ids into `to`, or packs them into the archive
//! `zip`; the browser variant writes the archive into the temporary export folder. Answers
//! {"message":"ok","path":P}, P the archive's path or null, and `unconverted`: [{`file`,
//! `reason`}] when some pictures went in as they are though a re-encode was asked.
error::HandlerResult export_images(const DatabaseConnectionExt* db, ExportConfig body);

//! Starts computing the missing image embeddings unless an index pass or a backfill is under
//! way: {"message":"ok","retain":N}, N the images the backfill has left (0 when none started).
error::HandlerResult image_embedding_retry(const DatabaseConnectionExt* db);

}  // namespace tesvani::server::route::images
