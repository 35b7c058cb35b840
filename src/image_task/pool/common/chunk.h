#pragma once

#include "database/items/images.h"
#include "image_task/pool/common/thumbnails.h"
#include "image_task/pool/file_image.h"
#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tesvani::database {
class Connection;
}

// The chunk task: per file, the cheap known-file test, then the metadata and the image record;
// per chunk, one transaction.
namespace tesvani::image_task::pool::common::preprocessing {

//! The metadata hash of a file: "path,size, created,modified" (seconds since 1970, 0 when the
//! file system does not tell) as 16 upper-case hexadecimal digits. Fails when the status of the
//! path cannot be read (links followed).
utils::Result<std::string> get_meta_hash(const std::filesystem::path& path);
//! The same for the file `name` inside the open folder descriptor `folder` (or AT_FDCWD), whose
//! path text is `text`.
utils::Result<std::string> get_meta_hash_at(int folder, const char* name, std::string_view text);

//! A file's metadata hash and the time its status last changed (seconds since 1970 with their
//! fraction; 0 when the file system does not tell): a rewrite that keeps the size and the
//! modification time still moves the latter.
struct FileStamp {
    std::string meta_hash;
    double changed = 0;
};
utils::Result<FileStamp> get_file_stamp_at(int folder, const char* name, std::string_view text);

//! The known-file test: a file is known (indexed and analysed) when its metadata hash is cached
//! from a row written after the file's status last changed, or the cache maps its path to its
//! content hash. `rewritten`: the hash is cached, but the file changed after its row was written.
struct Indexed {
    bool known = false;
    std::string meta_hash;
    bool rewritten = false;
};
utils::Result<Indexed> is_indexed(const std::filesystem::path& path);

//! The analysed row (by `analysed`, a condition on `images`) with this metadata hash; none when
//! there is none or the lookup fails.
std::optional<database::items::images::Image> get_image_by_meta_hash(const database::Connection& read_only,
                                                                     const std::string& meta_hash,
                                                                     const std::string& analysed);

//! The MIME type of an extension (ASCII case ignored); "application/octet-stream" when unknown.
std::string mime_of(std::string_view extension);

//! The image record of a file, or none when it cannot be read (logged) or its dimensions are
//! unknown or below `image_size_min` (larger side) or half of it (smaller side).
std::optional<database::items::images::Image> build_record(const std::filesystem::path& path,
                                                           const std::string& meta_hash,
                                                           std::uint32_t image_size_min);

//! The chunk task: writes the chunk's new and changed files in one transaction, hands their
//! thumbnails to `pending` (`thumbnails::Pending::written`, cut short by `stop`; made before the
//! return unless another chunk is still pending) and returns them for analysis. Without
//! `pending` the chunk counts as pending from its start. Never fails: every error is logged or
//! counts as "not known". The files are read on `readers` threads (this one included); the rows
//! keep the order of `paths`. Its first event names the scanning stage, the one once the rows
//! are written the thumbnails stage.
std::vector<FileImage> process_chunk(const std::vector<std::string>& paths, std::uint32_t image_size_min,
                                     std::size_t readers = 1, std::stop_token stop = {},
                                     std::shared_ptr<thumbnails::Pending> pending = {});

}  // namespace tesvani::image_task::pool::common::preprocessing
