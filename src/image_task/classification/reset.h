#pragma once

#include "utils/error.h"

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Removal of earlier automatic results (places, persons, similar-image groups). Albums and
// persons made by the user stay.
namespace tesvani::image_task::classification::reset {

//! Deletes the automatic place albums and every "geo" member. Stops at the first failure.
utils::Result<void> geo_index(database::Session& session);
//! Unlinks every face from its person and deletes the automatic persons.
utils::Result<void> face_index(database::Session& session);
//! Deletes the automatic similar-image albums with their near-identical sub-albums and every
//! "group" and automatic "same" member.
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
