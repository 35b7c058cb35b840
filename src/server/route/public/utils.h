#pragma once

#include "server/read/common.h"
#include "server/router.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The public file routes: a probe, and file and thumbnail reads limited to what was shared: a
// member of the shared album named by `key` (behind its password) or an export archive.
namespace tesvani::server::route::public_::utils {

//! The query of the file and thumbnail reads: the file by `path`, or a photo of the album by
//! its image `id`.
struct File {
    std::string path;
    //! The image whose file is read, in place of `path`.
    std::optional<std::int32_t> id;
    std::optional<std::int32_t> size;
    std::optional<bool> only_icon;
    std::optional<bool> raw;
    std::optional<bool> nocache;
    //! The share key of the album the file belongs to.
    std::optional<std::string> key;
    //! That album's password.
    std::optional<std::string> password;

    //! Reads the record from decoded query pairs: `path` or `id` required, a repeated key or a
    //! value of the wrong form fails, unknown keys are ignored.
    static tesvani::utils::Result<File> from_pairs(
        const std::vector<std::pair<std::string, std::string>>& pairs);
};

//! The extensions the public file read serves: the scan pattern's formats, "zip" and "log".
std::vector<std::string> allowed_extensions(std::string_view scan_pattern);
//! The extension of a file name: none without a dot or when the only dot leads; "" after a
//! trailing dot.
std::optional<std::string> extension_of(std::string_view file_name);
//! The content type of an extension as written (case-sensitive).
std::string_view content_type_of(std::string_view extension);

//! The file the caller may read: an export archive of the cache's "temp" by its name (alone or
//! with that folder), or a member of the shared album `file.key` with its password, by path or
//! by image id. Anything else is "404|File not found", decided before the file itself is looked
//! at.
tesvani::utils::Result<std::filesystem::path> check_access(const File& file, std::string_view caller,
                                                           const DatabaseConnectionExt* db);

//! GET "/authorized": the text "authorized".
error::HandlerResult authorized();
//! GET "/file": the file's bytes, guarded by the extension allow-list.
error::HandlerResult file_read(File file, std::string caller, const DatabaseConnectionExt* db);
//! GET "/file/thumbnail": the cached thumbnail, or the full-size picture with `raw`.
error::HandlerResult thumbnail(File file, std::string caller, const DatabaseConnectionExt* db);

//! The routes (paths relative to the "/utils" mount).
Router entry();

}  // namespace tesvani::server::route::public_::utils
