#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The web interface compiled into the program, as the desktop window serves it.
namespace tesvani::native_bridge::assets {

//! One embedded file: its path ("/index.html") and its bytes (static storage).
struct Entry {
    std::string_view path;
    std::string_view bytes;
};

//! Every embedded web file (generated at build time).
const std::vector<Entry>& table();
//! The tray icon, a 512 x 512 RGBA PNG.
std::string_view tray_icon();

//! A file answered for a request path.
struct Resolved {
    std::string_view bytes;
    std::string mime;
};

//! The file for `request_path` (percent-escapes decoded): the path itself, then with ".html",
//! then with "/index.html", then "/index.html"; none only when the table has no main page.
std::optional<Resolved> resolve(std::string_view request_path);

}  // namespace tesvani::native_bridge::assets
