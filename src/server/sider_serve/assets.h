#pragma once

#include "server/error.h"
#include "server/request.h"

#include <optional>
#include <string>
#include <string_view>

// The embedded web interface as the side servers answer it: exact paths of the asset table.
namespace tesvani::server::sider_serve::assets {

//! One embedded file.
struct EmbeddedFile {
    std::string_view path;
    std::string_view mime;
    std::string_view data;
};

struct Assets {
    //! The file at `path` (relative, "\" read as "/"), compared exactly; none when absent.
    static std::optional<EmbeddedFile> get(std::string_view path);
};

//! The type of a path by its extension; "application/octet-stream" when unknown or none.
std::string_view mime_of(std::string_view path);

//! Answers the request path (query ignored, leading "/" stripped, "" is "index.html") with the
//! embedded file, or 404 "Not Found". Any method.
error::HandlerResult static_handler(Request& request);

}  // namespace tesvani::server::sider_serve::assets
