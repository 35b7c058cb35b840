/*
 * Opens URIs and local paths through GIO and converts between the two forms. `open_path` makes its
 * path absolute, turns it into a file URI and ends in `open_uri`, so both share one launch step.
 * GLib hands back errors and strings that the caller must free, which the smart pointers here do
 * on every return path.
 */
#include "native_bridge/opener.h"

#include <gio/gio.h>

#include <memory>
#include <system_error>

namespace tesvani::native_bridge::opener {
namespace {

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StringPtr = std::unique_ptr<gchar, StringFree>;

}  // namespace

utils::Result<void> open_uri(const std::string& uri) {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return {};
    ErrorPtr error(raw);
    return utils::Error(error ? error->message : "no application can open it")
        .context("open " + uri);
}

utils::Result<void> open_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return utils::Error(ec.message()).context("open " + path.string());
    GError* raw = nullptr;
    StringPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, &raw));
    // Takes over `raw` only after the call above has had its chance to set it.
    ErrorPtr error(raw);
    if (!uri) return utils::Error(error ? error->message : "not a path").context("open " + path.string());
    return open_uri(uri.get());
}

utils::Result<std::filesystem::path> path_of_file_uri(const std::string& uri) {
    GError* raw = nullptr;
    StringPtr path(g_filename_from_uri(uri.c_str(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!path) return utils::Error(error ? error->message : "not a local file URI");
    return std::filesystem::path(path.get());
}

}  // namespace tesvani::native_bridge::opener
