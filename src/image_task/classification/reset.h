#pragma once

#include "utils/error.h"

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Removal of earlier automatic results (places, persons, similar-image groups). Albums and
// persons made by the user stay.
namespace tesvani::image_task::classification::reset {

//! Deletes the members the grouping made in the automatic place albums, and those albums
//! that are left empty; a member filed by hand keeps its album. Stops at the first failure.
utils::Result<void> geo_index(database::Session& session);
//! Unlinks every face from its person and deletes the automatic persons.
utils::Result<void> face_index(database::Session& session);
//! Deletes the automatic near-identical sub-albums with their members, and as `geo_index`
//! the members and albums of the automatic similar-image groups.
utils::Result<void> image_index(database::Session& session);

//! The three steps above in one transaction: all of them or nothing. Blocks.
utils::Result<void> index(const database::Connection& connection);

//! Empties `embeddings` (with its id counter) on the process-wide pool; then, in one
//! transaction on `connection`, removes every face but those of the user's persons (they keep
//! their links and vectors until the pass detects them again), recounts the persons and clears
//! the `features` of every image; then empties the vector store. Stops at the first failure.
//! Blocks.
utils::Result<void> embbeding(const database::Connection& connection);

}  // namespace tesvani::image_task::classification::reset
