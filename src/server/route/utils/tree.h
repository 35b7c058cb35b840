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

// Folder trees of the local disk: whole trees below roots (cached in the key/value table) and
// the direct sub-folders of one folder.
namespace tesvani::server::route::utils {

//! The body of POST /dir_trees.
struct TreeReaderRequest {
    std::vector<std::string> path;
    std::optional<bool> force;
    std::optional<bool> filter_files;
};

//! The body of POST /dir_children.
struct TreeParams {
    std::optional<std::string> path;
};

::tesvani::utils::Result<TreeReaderRequest, error::Error> read_tree_request(const Request& request);
::tesvani::utils::Result<TreeParams, error::Error> read_tree_params(const Request& request);

//! The key/value key of the cached trees of `roots` read with `filter`: "tree:" and 16
//! upper-case hex digits of the hash of "<roots joined by ','>-<true|false>".
std::string tree_cache_key(const std::vector<std::string>& roots, bool filter);

//! POST /dir_trees: the cached trees, or read afresh (always with `force`) and cached.
error::HandlerResult dir_trees(const DatabaseConnectionExt* db, TreeReaderRequest request);
//! POST /dir_children: the direct sub-folders of `path` (the file-system root when absent).
error::HandlerResult dir_children(TreeParams params);
//! GET /home_dir: {"path": the home folder of the user the server runs as}, the in-browser
//! folder picker's starting place; the path is null when the home folder is unknown.
error::HandlerResult home_dir();

}  // namespace tesvani::server::route::utils
