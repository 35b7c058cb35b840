#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Connection;
class Session;
}  // namespace tesvani::database

// Library folders: the record, the list filter, paged lookup and the removal of folders with
// everything derived from their images.
namespace tesvani::database::items::folders {

//! The two columns of a `folders` row that the removal needs.
struct FolderRef {
    std::int32_t id = 0;
    std::string path;
};

//! Called with each removed folder's path after the removal committed (to stop watching it).
using Unwatch = std::function<void(const std::string& path)>;

//! The application record of one library folder; the JSON keys are the field names.
struct Folder {
    std::string name;
    std::optional<std::string> type;
    std::string path;
    std::optional<std::int32_t> images;

    //! Reads a JSON request body; `name` and `path` are required, null means absent.
    static utils::Result<Folder> from_json(const nlohmann::json& body);



    //! Removes the folder rows, the image rows under their paths and, for the content hashes
    //! in `file_hashes` that no remaining image row carries, their embeddings, faces and album
    //! members; then the automatic persons and albums left empty. One transaction; `unwatch`
    //! hears of each folder after the commit.
    static utils::Result<void> chain_remove(std::vector<std::string> file_hashes,
                                            const std::vector<FolderRef>& folders,
                                            const Connection& connection,
                                            const Unwatch& unwatch = {});

    //! Resets the whole database when no folder row (live or soft-deleted) is left.
    static utils::Result<void> try_reset_database(const Connection& connection);
};

//! The folder list filter, read from the URL query string.
struct Query {
    std::optional<std::string> path;
    std::optional<std::string> type;
    std::optional<bool> deleted;
    std::optional<std::string> search;

};

}  // namespace tesvani::database::items::folders
