/*
 * Chooses the folders the program keeps its data and cache in. The work directory comes from an
 * environment variable, the current directory and the program's own folder. data() and cache() use
 * it when a probe file can be created there and otherwise turn to the per-user folder, though
 * data() first accepts a "data" folder that already exists. The choice is worked out again at each
 * call, while the program's path is kept after its first reading. Failures to create a folder are
 * passed over silently.
 */
#include "utils/dir.h"

#include "utils/env.h"
#include "utils/private_folder.h"

#include <array>
#include <random>
#include <string>
#include <system_error>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::utils::dir {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 4> RUNTIME_MARKERS = {"onnxruntime.dll", "onnxruntime.so",
                                                             "infomap.exe", "infomap"};
constexpr std::string_view PROBE_ALPHABET =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t PROBE_RANDOM_LENGTH = 21;

std::optional<fs::path> read_current_dir() {
    std::error_code ec;
    auto current = fs::current_path(ec);
    if (ec) return std::nullopt;
    return current;
}

std::optional<fs::path> executable_file() {
    // The program's own file stays the same while it runs; model lookups ask for it every pass.
    static const std::optional<fs::path> EXECUTABLE = []() -> std::optional<fs::path> {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        // A failed reading is kept as well, so the program's folder then stays unknown until the
        // process ends.
        if (ec || exe.empty()) return std::nullopt;
        return exe;
    }();
    return EXECUTABLE;
}

// Whole path components: /opt/app-2 does not lie inside /opt/app.
bool is_inside(const fs::path& inner, const fs::path& outer) {
    // Compares the text of the components only, without resolving links or ".."; equal paths count
    // as inside. With outer /opt/app/ the last component is empty, so the walk stops there and
    // /opt/app/bin still counts as inside.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The folder itself is the user's alone: the database, the thumbnails and the log are no other
// user's to read.
void create_if_missing(const fs::path& path) {
    if (path_exists(path)) return;
    std::error_code ec;
    // mkdir makes one level only, so the parents come first, with default permissions; the last
    // folder alone gets 0700. EEXIST means another thread or process made it after the check
    // above.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The caller meets a failure when it writes there.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fs::create_directories(path, ec);
}

// Tightens one entry of the user's own; links are left alone, whatever they point at.
void tighten(const fs::path& path, const struct stat& info) {
    if (info.st_uid != ::geteuid()) return;
    const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return;
    // The mask covers the set-id and sticky bits too, so they are dropped as well: a file at 0644
    // becomes 0600, a folder at 01777 becomes 0700.
    if ((info.st_mode & 07777) != wanted) (void)::chmod(path.c_str(), wanted);
}

std::string probe_name() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, PROBE_ALPHABET.size() - 1);
    std::string name = ".perm_check_";
    for (std::size_t i = 0; i < PROBE_RANDOM_LENGTH; ++i) name += PROBE_ALPHABET[pick(generator)];
    return name;
}

// The work directory when data and cache may live there.
std::optional<fs::path> writable_work_dir() {
    auto work = current_dir();
    // The probe comes last because it creates and removes a file; it runs only for a known folder
    // off drive C.
    if (!work || is_running_on_c_drive() || !has_write_permission(*work)) return std::nullopt;
    return work;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = env::get("HOME"); home && !home->empty()) return fs::path(*home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
    // strings of `entry` lie in `buffer`, and the returned path copies them before it goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> local_data_dir() {
    if (auto xdg = env::get("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        return fs::path(*xdg);
    }
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

std::optional<fs::path> executable_folder() {
    auto exe = executable_file();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

std::optional<fs::path> resolve_work_dir(std::string_view work_dir_variable,
                                         const std::optional<fs::path>& current,
                                         const std::optional<fs::path>& executable_folder) {
    if (!work_dir_variable.empty() && path_exists(fs::path(work_dir_variable))) {
        return fs::path(work_dir_variable);
    }
    // With the current directory /opt/app and the program in /opt/app/bin, /opt/app wins without a
    // look for markers. Otherwise the first folder holding a marker wins, the current one before
    // the program's; with no marker in either, the current directory is the answer.
    if (current && executable_folder && is_inside(*executable_folder, *current)) return current;
    for (const auto* candidate : {&current, &executable_folder}) {
        if (!*candidate || !path_exists(**candidate)) continue;
        for (auto marker : RUNTIME_MARKERS) {
            if (path_exists(**candidate / marker)) return *candidate;
        }
    }
    return current;
}

std::optional<fs::path> current_dir() {
    return resolve_work_dir(env::get_or("TESVANI_WORK_DIR", ""), read_current_dir(),
                            executable_folder());
}

fs::path application_data_dir() {
    fs::path result;
    if (auto local = local_data_dir()) {
        result = *local / APP_IDENTIFIER;
    } else {
        // Without a work directory either, a relative folder is the only answer left.
        result = current_dir().value_or(fs::path(".")) / "data";
    }
    create_if_missing(result);
    return result;
}

fs::path data() {
    if (auto work = writable_work_dir()) {
        auto result = *work / "data";
        create_if_missing(result);
        return result;
    }
    // A work folder that cannot be written still holds the library the user has been using; the
    // user folder would open a second, empty one in its place without a word.
    if (auto work = current_dir(); work && !is_running_on_c_drive()) {
        std::error_code ec;
        if (fs::is_directory(*work / "data", ec)) return *work / "data";
    }
    return application_data_dir();
}

fs::path cache(std::string_view name) {
    fs::path base;
    if (auto work = writable_work_dir()) {
        base = *work / "cache";
        create_if_missing(base);
    } else {
        // data() can return this same folder, so `name` should differ from the entries kept there.
        base = application_data_dir();
    }
    return base / name;
}

void make_private(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    // The folder is tightened before it is listed, and each entry before the increment that may
    // descend into it, so a subfolder of the user's has owner access by the time it is read. Links
    // to folders are not entered; an iteration error ends the walk with the rest unchanged.
    tighten(folder, info);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (::lstat(it->path().c_str(), &info) == 0) tighten(it->path(), info);
    }
}

bool has_write_permission(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    const auto probe = folder / probe_name();
    // Creating a file also notices a read-only mount, which permission bits alone do not show.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    fs::remove(probe, ec);
    ::close(fd);
    return true;
}

bool is_running_on_c_drive() {
    auto on_c = [](const std::optional<fs::path>& path) {
        if (!path) return false;
        const std::string& text = path->native();
        return text.size() >= 2 && (text[0] == 'C' || text[0] == 'c') && text[1] == ':';
    };
    return on_c(read_current_dir()) || on_c(executable_file());
}

}  // namespace tesvani::utils::dir
