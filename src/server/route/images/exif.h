#pragma once

#include "server/route/images/request.h"

// Metadata edits of images and of the members of albums. The files are written before the
// reply, one edit after another in the order of the requests; a row changes only where its
// file was written, and the reply names every file that was not.
namespace tesvani::server::route::images {

error::HandlerResult update_exif(const DatabaseConnectionExt* db, ExifConfig body);
error::HandlerResult clear_exif(const DatabaseConnectionExt* db, IDQuery body);
//! Also stores the written place on the albums.
error::HandlerResult update_exif_by_dir_id(const DatabaseConnectionExt* db, ExifConfig body);
error::HandlerResult clear_exif_by_dir_id(const DatabaseConnectionExt* db, IDQuery body);

//! Waits for the edit being written to end; later edits are refused with 503 and touch
//! neither rows nor files. Blocks.
void stop_file_writer();

}  // namespace tesvani::server::route::images
