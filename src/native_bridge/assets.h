#pragma once

#include "utils/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The web interface compiled into the program: each file stored as one Brotli stream, with its
// content type and the SHA-256 of its bytes. The desktop window serves it, decompressing per
// request; the LAN side server serves an uncompressed copy.
namespace tesvani::native_bridge::assets {

//! One embedded file. `stored` is static storage; files with the same bytes share one stream.
struct Entry {
    std::string_view path;    //!< "/index.html", "/assets/main-<tag>.js", ...
    std::string_view stored;  //!< the Brotli stream
    std::string_view mime;    //!< the type the file is answered with
    std::string_view sha256;  //!< standard base64 of the SHA-256 of the file
    std::size_t size = 0;     //!< the file's size
};

//! Every embedded web file, sorted by path (generated at build time).
const std::vector<Entry>& table();
//! The tray icon, a 512 x 512 RGBA PNG.
std::string_view tray_icon();

//! The file of an entry.
utils::Result<std::string> decompress(const Entry& entry);

//! "'sha256-<base64>'" of every script module, in path order.
std::vector<std::string> script_hashes();

//! The type a request for `path` gets: ".svg" by name, else the content's leading bytes, else
//! the extension (".html", ".js", ".css", ...); a path without a known extension is a page.
std::string content_type(std::string_view path, std::string_view bytes);

//! A file answered for a request path.
struct Resolved {
    std::string bytes;
    std::string mime;
};

//! The file for `request_path` (percent-escapes decoded; empty means "index.html"): the path
//! itself, then with ".html", then with "/index.html", then "/index.html". None only when the
//! table has no main page or a stream does not decompress.
std::optional<Resolved> resolve(std::string_view request_path);

//! One file of the uncompressed copy.
struct PlainFile {
    std::string path;
    std::string mime;
    std::string bytes;
};

//! The whole table decompressed, made on the first call and kept for the process.
const std::vector<PlainFile>& plain_table();

}  // namespace tesvani::native_bridge::assets
