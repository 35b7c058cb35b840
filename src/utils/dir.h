#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Where the system keeps its own files: the work directory, the data directory and the cache.
// Nothing is remembered between calls; every call looks again (environment, file system, probe).
namespace tesvani::utils::dir {

//! The application identifier, the name of the per-user application folder.
constexpr std::string_view APP_IDENTIFIER = "com.tesvani.app";

//! The work directory: TESVANI_WORK_DIR when it exists, else derived from the current and the
//! program's folder. None only when no current directory can be read.
std::optional<std::filesystem::path> current_dir();

//! The rule behind `current_dir` with its inputs given: the value of TESVANI_WORK_DIR (empty
//! when unset), the current directory and the program's folder (none when unknown).
std::optional<std::filesystem::path> resolve_work_dir(
    std::string_view work_dir_variable, const std::optional<std::filesystem::path>& current,
    const std::optional<std::filesystem::path>& executable_folder);

//! The folder holding the running program, none when unknown.
std::optional<std::filesystem::path> executable_folder();

//! The user's home folder: HOME when set, else the password database's entry; none when unknown.
std::optional<std::filesystem::path> home_dir();

//! The user's data directory: XDG_DATA_HOME when absolute, else ~/.local/share; none without
//! a home directory.
std::optional<std::filesystem::path> local_data_dir();

//! The per-user application folder (XDG data home joined with the identifier), created when
//! missing; a failure to create is ignored.
std::filesystem::path application_data_dir();

//! The data directory: "data" of a writable work directory, or of one that cannot be written
//! but holds that folder already; else the per-user application folder; created when missing
//! (failure ignored).
std::filesystem::path data();

//! The cache base joined with `name` ("cache" of a writable work directory, else the per-user
//! application folder). The base is created when missing; the entry itself is not.
std::filesystem::path cache(std::string_view name);

//! Whether the metadata of `path` can be read, following symbolic links (any failure: false).
bool path_exists(const std::filesystem::path& path);

//! Whether a file can be created in `folder` (probed with a uniquely named file that is removed).
bool has_write_permission(const std::filesystem::path& folder);

//! Whether the current directory or the program lies on drive C; always false on Linux.
bool is_running_on_c_drive();

}  // namespace tesvani::utils::dir
