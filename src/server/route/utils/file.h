#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "server/error.h"
#include "server/request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads of local picture files for the web interface: the file's own bytes behind an extension
// allow-list, and cached thumbnails.
namespace tesvani::server::route::utils {

//! The query of the file and thumbnail reads.
struct File {
    std::string path;
    std::optional<std::int32_t> size;
    std::optional<bool> only_icon;
    std::optional<bool> raw;
    std::optional<bool> nocache;
};

//! Reads the query: `path` required, the rest optional; a repeated or malformed field is a 400.
::tesvani::utils::Result<File, error::Error> read_file_query(const Request& request);

//! The extensions the file read serves: every scan format as configured, then "zip", "log", "ext".
std::vector<std::string> allowed_extensions();

//! The extension of the final path component: none without a dot or with only a leading dot,
//! empty for a name ending in a dot.
std::optional<std::string> file_extension(std::string_view path);

//! The content type of an extension as written (case-sensitive).
std::string_view content_type(std::string_view extension);

//! GET /file/read: the file's bytes.
error::HandlerResult file_read(File file);
//! GET /file/thumbnail: the cached thumbnail, or with `raw` the full-size picture (the empty
//! placeholder when that cannot be had).
error::HandlerResult thumbnail(File file);

}  // namespace tesvani::server::route::utils
