#pragma once

#include "server/error.h"
#include "server/request.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// POST /api/upload/file: stores one uploaded file under its content hash.
namespace tesvani::server::route::upload {

//! The extension kept from a client's file name: taken from its last path component, after the
//! last "." (the whole component without one); kept only when it is 1 to 16 letters and
//! digits. None when nothing may be kept.
std::optional<std::string> client_extension(std::string_view file_name);

//! The stored file name: the hash, then "." and the extension when there is one.
std::string stored_name(std::string_view hash, const std::optional<std::string>& file_name);

//! The host under which the client addressed the server (Forwarded, X-Forwarded-Host, Host).
std::optional<std::string> request_host(const Request& request);

//! Stores the first part named "file" into `folder` (see `place_file`); replies {"path","url"}.
//! Blocks on disk I/O.
error::HandlerResult store(Request& request, const std::filesystem::path& folder);

//! `store` into the "upload" folder of the work directory.
error::HandlerResult upload_file(Request& request);

//! Where the server keeps an upload's body while it arrives: the upload folder itself, so the
//! body never sits in memory and lands on the same disk as the stored file.
std::filesystem::path spool_folder();

}  // namespace tesvani::server::route::upload
