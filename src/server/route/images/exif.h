#pragma once

#include "server/route/images/request.h"

// Metadata edits of images and of the members of albums. Rows are committed before the reply;
// the files are rewritten afterwards, one edit after another in the order of the requests.
namespace tesvani::server::route::images {

error::HandlerResult update_exif(const DatabaseConnectionExt* db, ExifConfig body);
error::HandlerResult clear_exif(const DatabaseConnectionExt* db, IDQuery body);
//! Also stores the written place on the albums.
error::HandlerResult update_exif_by_dir_id(const DatabaseConnectionExt* db, ExifConfig body);
error::HandlerResult clear_exif_by_dir_id(const DatabaseConnectionExt* db, IDQuery body);

//! Finishes the queued file rewrites and joins their thread; later edits still commit their
//! rows, but their files are not rewritten. Blocks; the database must still be open.
void stop_file_writer();

}  // namespace tesvani::server::route::images
