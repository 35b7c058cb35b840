/*
 * Carries out the desktop actions that the interface requests over HTTP: opening files, folders
 * and URLs, copying to the clipboard, finding an existing folder and ending the process. The
 * from_json overloads first turn a request body into a parameter record, which a handler then acts
 * on. For an open request, openable_roots() gathers the permitted folders and openable_target()
 * decides on the target before any program is started. Failures of the desktop's own opener are
 * logged and the reply still says ok, while refused targets, unconfigured programs and clipboard
 * failures come back as errors.
 */
#include "server/route/app/desktop.h"

#include "config/config.h"
#include "image_task/threads.h"
#include "database/database.h"
#include "database/items/folders.h"
#include "native_bridge/clipboard.h"
#include "native_bridge/opener.h"
#include "server/read/json.h"
#include "utils/cmd.h"
#include "utils/dir.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace tesvani::server::route::app::desktop {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "tesvani_lib::server::route::app::desktop";

// The array form of a record lists every member's value in order; it reads as the object form.
nlohmann::json as_object(const nlohmann::json& value, std::initializer_list<const char*> names) {
    if (!value.is_array()) {
        if (!value.is_object()) throw read::FieldError("expected an object or an array");
        return value;
    }
    // The array must supply every member, optional ones included, because values are matched by
    // position alone. With names {"cmd", "args"}, ["vim", ["-R"]] becomes {"cmd": "vim", "args":
    // ["-R"]}, while ["vim"] is rejected for having length 1 instead of 2.
    if (value.size() != names.size()) {
        throw read::FieldError(fmt::format("invalid length {}, expected {} elements", value.size(), names.size()));
    }
    nlohmann::json out = nlohmann::json::object();
    std::size_t i = 0;
    for (const char* name : names) out[name] = value[i++];
    return out;
}

void optional_texts(const nlohmann::json& object, const char* key, std::optional<std::vector<std::string>>& out) {
    auto it = object.find(key);
    // Cleared first so that a reused record keeps no old list. A missing key and an explicit null
    // both leave it empty, and a list with a wrong item throws before anything is stored.
    out.reset();
    if (it == object.end() || it->is_null()) return;
    if (!it->is_array()) throw read::FieldError(fmt::format("{}: expected a list of strings", key));
    std::vector<std::string> texts;
    for (const auto& item : *it) {
        if (!item.is_string()) throw read::FieldError(fmt::format("{}: expected a list of strings", key));
        texts.push_back(item.get<std::string>());
    }
    out = std::move(texts);
}

bool starts_with_scheme(const std::string& uri, std::string_view scheme) {
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    return std::equal(scheme.begin(), scheme.end(), uri.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// "name:" at the start, RFC 3986 style: a letter, then letters, digits, "+", "-" or ".".
bool has_scheme(const std::string& uri) {
    auto colon = uri.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
    // A slash before the colon fails this check, so "dir/a:b" counts as a path, whereas "a:b"
    // counts as having a scheme.
    return std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool lies_under(const fs::path& path, const fs::path& root) {
    // Compares whole path components, not characters. With root "/pics", "/pics/a.jpg" matches but
    // "/pics2/a.jpg" does not, although the text "/pics" begins both. The root itself also counts
    // as lying under it. Both paths must already be canonical, since ".." and symbolic links are
    // not resolved here.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

void add_root(std::vector<fs::path>& roots, const fs::path& folder) {
    std::error_code ec;
    // Resolves symbolic links so that the root compares equal to the start of a canonical target;
    // a folder that cannot be resolved is skipped.
    auto canonical = fs::canonical(folder, ec);
    if (!ec) roots.push_back(std::move(canonical));
}

bool same_args(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b) {
    static const std::vector<std::string> none;
    // An absent list and an empty list count as the same arguments; otherwise order and number
    // must match exactly.
    return a.value_or(none) == b.value_or(none);
}

}  // namespace

void from_json(const nlohmann::json& value, CustomCli& out) {
    auto object = as_object(value, {"cmd", "args"});
    read::field(object, "cmd", out.cmd);
    optional_texts(object, "args", out.args);
}

void from_json(const nlohmann::json& value, OpenParams& out) {
    auto object = as_object(value, {"uri", "location", "cli"});
    read::field(object, "uri", out.uri);
    read::optional_field(object, "location", out.location);
    auto cli = object.find("cli");
    out.cli.reset();
    // This runs the CustomCli overload above, so the nested record may also be given in either the
    // object or the array form.
    if (cli != object.end() && !cli->is_null()) out.cli = cli->get<CustomCli>();
}

void from_json(const nlohmann::json& value, OpenLogFileParams& out) {
    auto object = as_object(value, {"open_dir"});
    read::optional_field(object, "open_dir", out.open_dir);
}

void from_json(const nlohmann::json& value, FirstDirParams& out) {
    auto object = as_object(value, {"paths"});
    std::optional<std::vector<std::string>> paths;
    optional_texts(object, "paths", paths);
    if (!paths) throw read::FieldError("missing field `paths`");
    out.paths = std::move(*paths);
}

void from_json(const nlohmann::json& value, CopyParams& out) {
    auto object = as_object(value, {"content", "image"});
    read::field(object, "content", out.content);
    read::optional_field(object, "image", out.image);
}

std::optional<fs::path> log_folder() {
    auto base = utils::dir::local_data_dir();
    if (!base) return std::nullopt;
    return *base / utils::dir::APP_IDENTIFIER / "logs";
}

std::vector<fs::path> openable_roots(const DatabaseConnectionExt& db) {
    std::vector<fs::path> roots;
    // A database failure only costs the library folders: it is logged, and the program's own
    // folders below are still added, so logs and data can be opened even then.
    if (auto session = db.read_only.acquire()) {
        auto paths = database::items::folders::Folder::live_paths(*session);
        if (paths) {
            for (const auto& path : *paths) add_root(roots, path);
        } else {
            utils::log::error(LOG_TARGET, "{}", paths.error().describe());
        }
    } else {
        utils::log::error(LOG_TARGET, "{}", session.error().describe());
    }
    add_root(roots, utils::dir::data());
    if (auto logs = log_folder()) add_root(roots, *logs);
    add_root(roots, utils::dir::cache(""));
    return roots;
}

utils::Result<std::string, error::Error> openable_target(const std::string& uri, bool location,
                                                         const std::vector<fs::path>& roots) {
    // Web URLs are returned unchanged and never compared with the roots.
    if (starts_with_scheme(uri, "http") || starts_with_scheme(uri, "https")) return uri;
    const auto refused = [&] { return error::status(403, fmt::format("not allowed to open {}", uri)); };
    fs::path path;
    if (starts_with_scheme(uri, "file")) {
        auto local = native_bridge::opener::path_of_file_uri(uri);
        if (!local) return refused();
        path = std::move(*local);
    } else if (has_scheme(uri) || uri.empty()) {
        return refused();
    } else {
        path = uri;
    }
    std::error_code ec;
    // Resolving must come before the comparison: "/pics/../etc/hosts" begins with "/pics" as text
    // but resolves to "/etc/hosts". A path that does not exist fails here and gets the same 403 as
    // one outside the roots.
    auto canonical = fs::canonical(path, ec);
    if (ec) return refused();
    const bool allowed = std::any_of(roots.begin(), roots.end(),
                                     [&](const fs::path& root) { return lies_under(canonical, root); });
    if (!allowed) return refused();
    // The filesystem root has no folder above it, so it is returned as it is.
    if (location && canonical.has_parent_path() && canonical != canonical.root_path()) {
        return canonical.parent_path().string();
    }
    return canonical.string();
}

error::HandlerResult open(const DatabaseConnectionExt* db, OpenParams params) {
    // The pointer is dereferenced unchecked, so callers must pass a non-null database.
    auto roots = openable_roots(*db);
    auto target = openable_target(params.uri, params.location.value_or(false), roots);
    if (!target) return std::move(target).error();
    if (params.cli) {
        // The requested command and its arguments must both equal those of one configured opener.
        // The URI is appended only after this comparison, so it plays no part in the match.
        const auto openers = config::cfg().opener.value_or(std::vector<config::OpenerConfig>{});
        const bool configured = std::any_of(openers.begin(), openers.end(), [&](const config::OpenerConfig& o) {
            return o.path == params.cli->cmd && same_args(o.args, params.cli->args);
        });
        if (!configured) {
            return error::status(403, fmt::format("{} is not a configured opener", params.cli->cmd));
        }
        auto arguments = params.cli->args.value_or(std::vector<std::string>{});
        arguments.push_back(params.uri);
        auto started = utils::cmd::start_command_hidden(params.cli->cmd, arguments, std::nullopt);
        if (!started) return error::Error(utils::Error(started.error().describe()));
        // An editor stays open as long as the user likes: reap it off the request threads, on a
        // held thread that quitting ends (an editor still open is then reaped by the system).
        (void)image_task::threads::spawn([pid = *started, program = params.cli->cmd](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            int status = 0;
            while (!stop.stop_requested()) {
                // WNOHANG makes the call return 0 while the program still runs, which falls
                // through to the timed wait below. A blocking call would not notice a stop
                // request.
                const pid_t ended = ::waitpid(pid, &status, WNOHANG);
                if (ended < 0 && errno == EINTR) continue;
                if (ended < 0) {
                    utils::log::warn(LOG_TARGET, "wait for {}: {}", program, std::strerror(errno));
                    return;
                }
                if (ended == pid) {
                    // A program ended by a signal is logged as 128 plus the signal number, so
                    // signal 9 shows as 137.
                    utils::log::debug(LOG_TARGET, "{} exited with {}", program,
                                      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                    return;
                }
                std::unique_lock lock(mutex);
                // The predicate is always false, so the wait ends only after 500 ms or as soon as
                // a stop is requested, which lets quitting proceed without a full polling
                // interval.
                wake.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
            }
        });
        return Reply::json(R"({"message":"ok"})");
    }
    // A canonical path has no doubled slashes, so "://" can only come from a URL that was passed
    // through.
    const bool is_url = target->find("://") != std::string::npos;
    auto opened = is_url ? native_bridge::opener::open_uri(*target) : native_bridge::opener::open_path(*target);
    if (!opened) utils::log::warn(LOG_TARGET, "{}", opened.error().describe());
    return Reply::json(R"({"message":"ok"})");
}

error::HandlerResult open_log_file(OpenLogFileParams params) {
    auto folder = log_folder();
    if (!folder) return error::Error(utils::Error("No data local dir"));
    const bool open_dir = params.open_dir.value_or(false);
    auto target = open_dir ? *folder : *folder / "tesvani.log";
    (void)image_task::threads::spawn([target, open_dir](std::stop_token) {
        // The thread holds its own copies of the path and the flag because the handler may return
        // before it runs. Its outcome reaches only the log, never the reply.
        auto opened = native_bridge::opener::open_path(target);
        if (!opened) {
            utils::log::warn(LOG_TARGET, "{}{}", open_dir ? "open log dir error: " : "open log file error: ",
                      opened.error().describe());
        }
    });
    nlohmann::ordered_json out;
    out["message"] = "ok";
    out["file"] = open_dir ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(target.string());
    // The replace handler swaps invalid UTF-8 for a substitute character; the default handler
    // would throw on a path with such bytes.
    return Reply::json(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

error::HandlerResult open_data_dir(Request&) {
    auto opened = native_bridge::opener::open_path(utils::dir::data());
    if (!opened) utils::log::warn(LOG_TARGET, "{}", opened.error().describe());
    return Reply::json(R"({"message":"ok"})");
}

error::HandlerResult copy(CopyParams params) {
    namespace clipboard = native_bridge::clipboard;
    utils::Result<void> copied;
    // The flag has three states: absent copies the content as text, true copies the picture in the
    // named file, and false copies the file itself.
    if (!params.image) {
        copied = clipboard::set_text(params.content);
    } else if (*params.image) {
        copied = clipboard::set_image_file(params.content);
        // Only a picture that fails to decode falls back to copying the file. Other clipboard
        // errors are kept and reported below.
        if (!copied && clipboard::is_decode_failure(copied.error())) copied = clipboard::set_files({params.content});
    } else {
        copied = clipboard::set_files({params.content});
    }
    // Answering ok with nothing copied would leave the user pasting stale content.
    if (!copied) return error::Error(utils::Error(copied.error().message()));
    return Reply::json(R"({"message":"ok"})");
}

error::HandlerResult first_dir(FirstDirParams params) {
    nlohmann::ordered_json out;
    out["path"] = nullptr;
    for (const auto& path : params.paths) {
        std::error_code ec;
        // The error_code overload does not throw: an unreadable or missing entry counts as no
        // folder and the search goes on. If none matches, the path stays null.
        if (fs::is_directory(path, ec)) {
            out["path"] = path;
            break;
        }
    }
    return Reply::json(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void exit() {
    // A failed close does not stop the exit; the log writes through at every line.
    database::database_close_blocking();
    // _exit skips destructors and exit handlers, so whatever must be finished, such as closing the
    // database, has to happen before it.
    utils::log::info(LOG_TARGET, "exit requested by the interface");
    // Destructors racing live threads can hang an ordinary exit.
    ::_exit(0);
}

}  // namespace tesvani::server::route::app::desktop
