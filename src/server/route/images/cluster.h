#pragma once

#include "server/route/images/request.h"

#include <cstdint>

// The /cluster routes: classification and smart-album grouping triggers and their status, the
// colour acknowledgement, and the time clustering; plus the year routes of the calendar view.
namespace tesvani::server::route::images {

//! Echoes the colour clustering parameters; computes nothing.
error::HandlerResult color_cluster(ColorQuery query);
//! Start the place, person or similar-image classification unless one of the kind runs.
error::HandlerResult geo_cluster(GeoQuery query);
error::HandlerResult face_cluster(SimilarityQuery query);
//! The similar-image grouping groups the features stored with the photos: it needs no model, and
//! is refused only while no live photo holds any.
error::HandlerResult similarity_cluster(SimilarityQuery query, const DatabaseConnectionExt* db);
//! Start a smart-album grouping job of the family unless one runs.
error::HandlerResult group_by_text(ZeroShotConfig config);
error::HandlerResult group_by_image(ZeroShotConfig config);
error::HandlerResult group_by_semantics(ZeroShotConfig config, const DatabaseConnectionExt* db);
error::HandlerResult group_by_ocr(ZeroShotConfig config);
//! {"message":"ok","running":R} of the family.
error::HandlerResult group_by_text_status();
error::HandlerResult group_by_image_status();
error::HandlerResult group_by_semantics_status();
error::HandlerResult group_by_ocr_status();

//! The dates taken grouped into periods (read-write connection).
error::HandlerResult time_cluster(database::items::images::Query filter, TimeQuery query,
                                  const DatabaseConnectionExt* db);
//! The years that hold photos, in local time.
error::HandlerResult find_years(const DatabaseConnectionExt* db);
//! The number of photos per local day of the year.
error::HandlerResult find_by_year(std::int32_t year, const DatabaseConnectionExt* db);

}  // namespace tesvani::server::route::images
