#pragma once

#include "server/database_ext.h"
#include "server/error.h"
#include "server/request.h"
#include "utils/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The desktop bridge: opening files, folders and configured programs, the first existing folder
// of a list, and ending the application.
namespace tesvani::server::route::app::desktop {

//! A program that the request asks to open a file with; must be a configured opener.
struct CustomCli {
    std::string cmd;
    std::optional<std::vector<std::string>> args;
};

//! Body of /open.
struct OpenParams {
    std::string uri;
    std::optional<bool> location;
    std::optional<CustomCli> cli;
};

//! Body of /open_log_file.
struct OpenLogFileParams {
    std::optional<bool> open_dir;
};

//! Body of /copy.
struct CopyParams {
    std::string content;
    std::optional<bool> image;
};

//! Body of /first_dir.
struct FirstDirParams {
    std::vector<std::string> paths;
};

void from_json(const nlohmann::json& value, CustomCli& out);
void from_json(const nlohmann::json& value, OpenParams& out);
void from_json(const nlohmann::json& value, OpenLogFileParams& out);
void from_json(const nlohmann::json& value, FirstDirParams& out);
void from_json(const nlohmann::json& value, CopyParams& out);

//! The local folders whose files may be opened: the live library folders and the program's
//! data, log and cache folders, each made canonical; folders that do not exist are left out.
std::vector<std::filesystem::path> openable_roots(const DatabaseConnectionExt& db);

//! What /open may hand to the desktop: the URL itself for http and https; for a path or a
//! "file://" URI the canonical path when it lies under one of `roots` (its folder with
//! `location`). Anything else is a 403 error naming `uri`.
utils::Result<std::string, error::Error> openable_target(const std::string& uri, bool location,
                                                         const std::vector<std::filesystem::path>& roots);

//! The log folder: the user's data directory / "com.tesvani.app" / "logs"; none without one.
std::optional<std::filesystem::path> log_folder();

//! POST /open: with the desktop's default application, or with a configured opener (started,
//! not waited for: it is reaped on a thread of its own).
error::HandlerResult open(const DatabaseConnectionExt* db, OpenParams params);
//! POST /open_log_file: opens the log file or folder on a detached thread and answers at once.
error::HandlerResult open_log_file(OpenLogFileParams params);
//! POST /open_data_dir: opens the program's data folder.
error::HandlerResult open_data_dir(Request& request);
//! POST /copy: text, the picture of a file (the file itself when it does not decode) or a file;
//! 500 "clipboard unavailable" when no clipboard is served.
error::HandlerResult copy(CopyParams params);
//! POST /first_dir: the first entry of `paths` that is an existing folder, or null.
error::HandlerResult first_dir(FirstDirParams params);
//! POST /exit: closes the database and ends the process with code 0 without a reply.
[[noreturn]] void exit();

}  // namespace tesvani::server::route::app::desktop
