#pragma once

#include "server/route/images/request.h"

// Tagging, tag removal, analysis reset and the metadata maintenance passes.
namespace tesvani::server::route::images {

//! Starts tagging the untagged images of the folders (`paths`; every image when absent) unless
//! a run is active: {"message":"ok","tagging":R}, R true when one was.
error::HandlerResult tagging(TaggingConfig config);
//! Clears the tags of the images in the folder (`paths`, else `path`, else every image) and
//! rebuilds the list of known tags.
error::HandlerResult remove_tags(TaggingConfig config, const DatabaseConnectionExt* db);
//! Makes the images count as not analysed and live again, then asks for a pass over every
//! library folder (after the running one, when one runs).
error::HandlerResult reset(const DatabaseConnectionExt* db, database::query::IdentifiersBody body);
//! Rows without a face count take the count of an analysed row of the same content.
error::HandlerResult update_processed_all(const DatabaseConnectionExt* db);
//! Rows take description, rating and keywords from their stored metadata.
error::HandlerResult update_meta(const DatabaseConnectionExt* db);

}  // namespace tesvani::server::route::images
