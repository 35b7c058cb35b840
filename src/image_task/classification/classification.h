#pragma once

#include "utils/error.h"

#include <cstdint>

namespace tesvani::config {
struct ClusteringConfig;
}
namespace tesvani::database {
class Connection;
}

// Automatic classification: place albums, automatic persons and similar-image albums. Each
// operation blocks; runs of one kind never overlap, whoever starts them (the later one waits).
namespace tesvani::image_task::classification {

//! Set (by the shutdown sequence), a run under way stops at its next point: before it writes
//! or between its transactions, each of which commits whole or not at all. Cleared, runs go on.
void cancel(bool value);
bool cancelled();
//! The error a stopped run ends with.
utils::Error cancelled_error();

//! The three groupings in turn (places, persons, similar images), each timed in the log; the
//! first failure ends the run.
utils::Result<void> classification();

//! Files geotagged images into place albums ("geo") on the process's pools.
utils::Result<void> classification_geo();
//! Links unassigned faces to persons or new automatic persons on the process's pools.
utils::Result<void> classification_face();
//! Files images into similar-image albums ("group", "same") on the process's pools.
utils::Result<void> classification_images();

//! `classification_geo` on the given read-write pool (reads and writes).
utils::Result<void> classification_geo(const database::Connection& connection);
//! `classification_face` on the given pool with the given thresholds (absent: defaults).
utils::Result<void> classification_face(const database::Connection& connection,
                                        const config::ClusteringConfig& options);
//! `classification_images` on the given pool with the given thresholds (absent: defaults).
utils::Result<void> classification_images(const database::Connection& connection,
                                          const config::ClusteringConfig& options);

}  // namespace tesvani::image_task::classification
