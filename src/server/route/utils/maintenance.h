#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/error.h"
#include "server/request.h"

#include <optional>
#include <string>
#include <vector>

namespace tesvani::server {
struct DatabaseConnectionExt;
}

// Repair and refresh of the library: index passes, resets, compaction and the clean-up of rows
// whose files have vanished. Each route does its database work before it answers.
namespace tesvani::server::route::utils {

//! GET /refresh_index: unlocks the start tracker and starts a pass over every library folder.
error::HandlerResult refresh_index();
//! GET /rebuild_index: removes the automatic classification results, then as refresh_index.
error::HandlerResult rebuild_index(const DatabaseConnectionExt* db);
//! GET /rebuild_embbeding: as rebuild_index, after emptying embeddings, the image features,
//! the vector store and every face but those of the user's persons.
error::HandlerResult rebuild_embbeding(const DatabaseConnectionExt* db);
//! GET /reset_database: empties the library tables.
error::HandlerResult reset_database();
//! GET /optimize_database: compacts the database file.
error::HandlerResult optimize_database(const DatabaseConnectionExt* db);
//! GET /delete_missing: the image, face and album-member clean-ups, each run whatever the
//! others did; the first failure's text answers 500.
error::HandlerResult delete_missing(const DatabaseConnectionExt* db);

//! The body of POST /refused/retry: the photos to try again, every refused one when absent or empty.
struct RetryParams {
    std::optional<std::vector<std::string>> paths;
};
::tesvani::utils::Result<RetryParams, error::Error> read_retry_params(const Request& request);
//! GET /refused: the photos left out because their analysis ended the program, {"paths": [...]}.
error::HandlerResult refused_photos();
//! POST /refused/retry: takes the photos off the refused list, each to be tried alone, and starts
//! a pass for them; {"retried": n}.
error::HandlerResult retry_refused(RetryParams params);

}  // namespace tesvani::server::route::utils
