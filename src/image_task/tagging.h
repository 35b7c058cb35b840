#pragma once

#include "image_task/pool/file_image.h"
#include "utils/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesvani::database {
class Connection;
}

// Tagging of untagged library images with the tagger model: a run queues them, a tagging thread
// with four workers tags them, stores the text in `tags`, reports "tagging" [done, total] and
// refreshes the key/value row "tags".
namespace tesvani::image_task::tagging {

//! The request of a run: the folders to tag (none: the whole library) and the language.
struct TaggingConfig {
    std::optional<std::vector<std::string>> paths;
    std::optional<bool> is_chinese;
    //! Not used by a run.
    std::optional<std::string> path;
};

//! The state of the current run; `total` 0 means none runs.
struct Tagging {
    std::vector<pool::FileImage> queue;
    std::size_t total = 0;
    std::size_t done = 0;
};

//! Starts a run: true when one is already running (nothing done). Fails with "model path is
//! no-exist" when the tagger has no model file, or with a database error; nothing is queued then.
utils::Result<bool> run(const TaggingConfig& request);

//! Ends the current run, if any: the untagged rest stays for a later run, what was tagged is
//! stored. Blocks until the run's threads are joined; the database must still be open.
void stop();

//! Replaces the queue and sets the total to its length.
void set(std::vector<pool::FileImage> images);
//! Takes the last queued image.
std::optional<pool::FileImage> take();
//! A copy of the state.
Tagging state();

//! One worker: tags images until the queue is empty, then writes its results and refreshes "tags".
utils::Result<void> tagging(std::optional<float> threshold, bool chinese);

namespace db {

//! Every row without tags, soft-deleted ones too.
utils::Result<std::vector<pool::FileImage>> get_all_images(const database::Connection& connection);
//! The rows without tags under the folders (a path equal to the folder or below it), ten
//! folders per statement.
utils::Result<std::vector<pool::FileImage>> get_images_by_paths(const database::Connection& connection,
                                                                const std::vector<std::string>& paths);
//! Writes each (content hash, tag text) in one transaction.
utils::Result<void> update_image_tags(const database::Connection& connection,
                                      const std::vector<std::pair<std::string, std::string>>& results);
//! Every distinct tag name of the library, sorted by bytes.
utils::Result<std::vector<std::string>> stats_tags(const database::Connection& connection);
//! The LIKE pattern of the paths below a folder, with "%", "_" and "\" escaped (ESCAPE '\').
std::string folder_pattern(const std::string& folder);

}  // namespace db

}  // namespace tesvani::image_task::tagging
