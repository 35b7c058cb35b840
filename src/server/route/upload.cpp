/*
 * Takes a multipart upload, stores its "file" part on disk and answers with the path and a URL for
 * it. The host is settled first, then the parts are walked until the wanted one turns up, its
 * bytes are hashed and handed to place_bytes, and the name that comes back goes into the reply.
 * What the client supplies as a file name contributes at most an extension.
 */
#include "server/route/upload.h"

#include "server/read/multipart.h"
#include "server/route/upload_store.h"
#include "utils/dir.h"
#include "utils/hash.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <span>

namespace tesvani::server::route::upload {
namespace {

constexpr std::string_view NO_FILE = "上传失败, file字段未找到";
constexpr std::size_t MAX_EXTENSION = 16;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ASCII only and independent of the locale, so any byte of a multi-byte UTF-8 character is
// refused.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The host of a Forwarded header ("for=...;host=example:80;proto=http").
std::optional<std::string> forwarded_host(std::string_view value) {
    // Each proxy may append an element after a comma; only the first counts, so "host=a, host=b"
    // gives a.
    auto first = value.substr(0, value.find(','));
    while (!first.empty()) {
        auto semi = first.find(';');
        auto pair = trim(first.substr(0, semi));
        // Advance before the checks below, so that `continue` always makes progress; without a
        // further ";" the rest becomes empty and the loop ends.
        first = semi == std::string_view::npos ? std::string_view{} : first.substr(semi + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos || !iequals(trim(pair.substr(0, eq)), "host")) continue;
        auto host = trim(pair.substr(eq + 1));
        // The size check keeps a lone quote mark from counting as both the opening and the closing
        // one.
        if (host.size() >= 2 && host.front() == '"' && host.back() == '"') {
            host = host.substr(1, host.size() - 2);
        }
        return std::string(host);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> client_extension(std::string_view file_name) {
    // Clients on other systems may send a full path; only its last component counts.
    auto slash = file_name.find_last_of("/\\");
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    auto dot = file_name.rfind('.');
    // "photo.tar.gz" gives "gz", and "README" gives "README".
    auto extension = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
    if (extension.size() > MAX_EXTENSION) return std::nullopt;
    for (char c : extension) {
        if (!is_alnum(c)) return std::nullopt;
    }
    // A name ending in "." has an empty extension, which is no extension.
    if (extension.empty()) return std::nullopt;
    return std::string(extension);
}

std::string stored_name(std::string_view hash, const std::optional<std::string>& file_name) {
    std::string name(hash);
    if (file_name) {
        if (auto extension = client_extension(*file_name)) name += "." + *extension;
    }
    return name;
}

std::optional<std::string> request_host(const Request& request) {
    if (auto forwarded = request.header("forwarded")) {
        if (auto host = forwarded_host(*forwarded)) return host;
    }
    if (auto host = request.header("x-forwarded-host")) return std::string(*host);
    if (auto host = request.header("host")) return std::string(*host);
    return std::nullopt;
}

error::HandlerResult store(Request& request, const std::filesystem::path& folder) {
    auto host = request_host(request);
    // Checked before the form is read, since the reply's URL cannot be built without a host.
    if (!host) return error::status(400, "No host found in request");
    auto form = read::Multipart::of(request);
    if (!form) return std::move(form).error();

    std::optional<read::Part> file;
    while (true) {
        auto part = form->next();
        // A failed read, the end of the form and a part are three separate outcomes; parts before
        // the first "file" are dropped.
        if (!part) return std::move(part).error();
        if (!*part) break;
        if ((*part)->name == "file") {
            file = std::move(**part);
            break;
        }
    }
    if (!file) return utils::Error(std::string(NO_FILE));

    // A view into file->data, so `file` must stay alive and unchanged until place_bytes returns.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file->data.data()), file->data.size());
    std::optional<std::string> extension;
    if (file->file_name) extension = client_extension(*file->file_name);
    auto name = place_bytes(bytes, folder, utils::hash::quick_hash(bytes), extension);
    if (!name) return std::move(name).error();

    // Built from the returned name, not from the hash, because a clash may have added a suffix
    // such as "_1".
    auto path = "/upload/" + *name;
    nlohmann::ordered_json body;
    body["path"] = path;
    body["url"] = "http://" + *host + path;
    // The host is client text and may hold invalid UTF-8, on which a default dump throws; here the
    // bad bytes are replaced.
    return Reply::json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

error::HandlerResult upload_file(Request& request) {
    auto work = utils::dir::current_dir();
    if (!work) return utils::Error("can not get work dir");
    return store(request, *work / "upload");
}

std::filesystem::path spool_folder() {
    auto work = utils::dir::current_dir();
    // Without a work directory the body still gets a place to arrive, though upload_file itself
    // then answers an error.
    if (!work) return std::filesystem::temp_directory_path();
    return *work / "upload";
}

}  // namespace tesvani::server::route::upload
