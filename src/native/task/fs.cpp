/*
 * Moves, copies and removes files and folders so that the edits can be put back. The folder-level
 * functions split the work into single files, which go through helpers that claim a name only
 * while it is free, or keep the old content first when overwriting. Those helpers note their steps
 * in the journal they are given, and the caller ends it with `keep`, which deletes the backups, or
 * `undo`, which walks the steps from last to first. A journal made with a note path also appends
 * its steps to that file, from which `read` can rebuild it in a later process. The JSON functions
 * turn tasks into values and back, and the name helpers at the end choose a numbered name when the
 * wanted one is in use.
 */
#include "native/task/fs.h"

#include "native/task/path_template.h"
#include "utils/log.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <random>
#include <system_error>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesvani::native::task::fs {
namespace stdfs = std::filesystem;
using utils::Error;
using utils::Result;

namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::native::task::fs";

// This table is read in both directions, by `type_name` and `type_from_json`. The error texts
// there list the names by hand and have to follow a change here.
constexpr std::array<std::pair<std::string_view, Type>, 4> TYPE_NAMES = {{
    {"none", Type::None},
    {"rename", Type::Rename},
    {"remove", Type::Remove},
    {"copy", Type::Copy},
}};

Error fs_error(const std::error_code& ec, std::string step) {
    return Error(ec.message()).context(std::move(step));
}

// The number comes in as a value because cleanup calls such as close or unlink may change errno;
// callers save it first and pass the saved one.
Error errno_error(int err, std::string step) {
    return fs_error(std::error_code(err, std::generic_category()), std::move(step));
}

bool is_dir(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

// Whether anything, a dangling link included, has this name.
bool is_taken(const stdfs::path& path) {
    // The link itself is looked at, not what it points to. `fs::exists` follows links, so a
    // dangling link is taken here and yet does not exist there.
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Makes `path` and its missing parents, recording each folder made.
Result<void> create_folder(const stdfs::path& path, Journal& journal) {
    // With only /a present, a call for /a/b/c collects c, then b, and the second loop makes b
    // before c. The journal thus holds parents before children, and undo, going backwards, removes
    // children first.
    std::vector<stdfs::path> missing;
    for (auto p = path; !p.empty() && !fs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // The parent of a root is the root itself, so without this the walk up would not end.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            // Someone else made the folder since the look above. It serves as well, but it is not
            // recorded, because undo may only remove folders made here.
            if (errno == EEXIST && is_dir(*it)) continue;
            return errno_error(errno, fmt::format("create folder {}", it->string()));
        }
        journal.created_folder(*it);
    }
    return utils::ok();
}

Result<void> create_parent(const stdfs::path& to, Journal& journal) {
    // A bare file name has no parent path and refers to the current folder, so there is nothing to
    // make.
    if (!to.has_parent_path() || fs::exists(to.parent_path())) return utils::ok();
    return create_folder(to.parent_path(), journal);
}

// A fresh hidden name beside `target` for content that is not in its final place yet.
stdfs::path staging_path(const stdfs::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The file name part stays short enough that the name fits the 255-byte limit.
    auto name = target.filename().string().substr(0, 200);
    for (;;) {
        // At most 1 + 200 + 1 + 16 + 8 = 226 bytes. Staying in the folder of `target` lets the
        // later rename happen within one file system. The name is found free but not reserved, so
        // callers use operations that fail on a name already in use.
        auto candidate = target.parent_path() / fmt::format(".{}.{:016x}.partial", name, generator());
        if (!is_taken(candidate)) return candidate;
    }
}

// Whether `inner` lies strictly inside `outer`, after resolving links and relative parts.
bool lies_inside(const stdfs::path& inner, const stdfs::path& outer) {
    // The comparison goes component by component, not by characters: /a/b/c is inside /a/b, /a/bc
    // is not, and /a/b is not inside itself. A path that cannot be resolved counts as not inside.
    std::error_code ec;
    const auto o = stdfs::weakly_canonical(outer, ec);
    if (ec) return false;
    const auto i = stdfs::weakly_canonical(inner, ec);
    if (ec) return false;
    auto oi = o.begin();
    auto ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        if (oi->empty()) break;  // trailing separator
        if (ii == i.end() || *ii != *oi) return false;
    }
    // Something must be left of `inner` beyond `outer`. An empty component comes from a trailing
    // separator only, so /a/b/ still equals /a/b.
    for (; ii != i.end(); ++ii) {
        if (!ii->empty()) return true;
    }
    return false;
}

bool resolves_to_same(const stdfs::path& a, const stdfs::path& b) {
    // The comparison by text comes first because it also works for paths that do not exist; the
    // file system is asked after that and sees through links.
    if (is_same_path(a, b)) return true;
    std::error_code ec;
    return stdfs::equivalent(a, b, ec);
}

// Taken and OtherDevice are ordinary answers, not errors: the caller reacts with another name or
// with a copy.
enum class Placed { Done, Taken, OtherDevice };

// Copies the content and permission bits of a file into a new file, flushed to disk.
Result<void> copy_content(const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    // Without an overwrite option the copy fails when `to` exists, so nothing already there can be
    // damaged.
    stdfs::copy_file(from, to, stdfs::copy_options::none, ec);
    if (ec) return fs_error(ec, fmt::format("copy {} to {}", from.string(), to.string()));
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const int synced = ::fsync(fd);
        // Saved before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        if (synced != 0) {
            ::unlink(to.c_str());
            return errno_error(err, fmt::format("flush {}", to.string()));
        }
    }
    return utils::ok();
}

// Gives `from` the name `to` unless `to` is taken: renameat2 where the file system knows it,
// else link and unlink. Folders need renameat2 (no hard links to folders).
Result<Placed> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
    // The kernel checks and renames in one step, so two writers racing for a name cannot both get
    // it, and the loser learns of it through EEXIST.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return Placed::Done;
    }
    const int err = errno;
    if (err == EEXIST) return Placed::Taken;
    if (err == EXDEV) return Placed::OtherDevice;
    // These three codes say that the call or its flag is not supported here, which leads on to the
    // link method. Anything else is a real failure of the move.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
        return errno_error(err, fmt::format("move {} to {}", from.string(), to.string()));
    }
    if (::link(from.c_str(), to.c_str()) == 0) {
        // Between link and unlink the file has both names. When the old one cannot be removed the
        // new one is taken back, so that a failed move leaves the file where it was.
        if (::unlink(from.c_str()) != 0) {
            const int unlink_err = errno;
            ::unlink(to.c_str());
            return errno_error(unlink_err, fmt::format("move {} to {}", from.string(), to.string()));
        }
        return Placed::Done;
    }
    const int link_err = errno;
    if (link_err == EEXIST) return Placed::Taken;
    if (link_err != EPERM && link_err != EOPNOTSUPP && link_err != EMLINK) {
        return errno_error(link_err, fmt::format("move {} to {}", from.string(), to.string()));
    }
    // A file system with neither: the best left is to look right before renaming.
    if (is_taken(to)) return Placed::Taken;
    std::error_code ec;
    stdfs::rename(from, to, ec);
    if (ec) return fs_error(ec, fmt::format("move {} to {}", from.string(), to.string()));
    return Placed::Done;
}

// Writes a copy of the file `from` under `to` unless `to` is taken. The copy is complete in a
// hidden file first, so the name never shows a partial file; `journal` notes it before it exists.
Result<Placed> copy_no_replace(const stdfs::path& from, const stdfs::path& to, Journal* journal = nullptr) {
    const auto staged = staging_path(to);
    if (journal) journal->staging(staged);
    if (auto r = copy_content(from, staged); !r) {
        std::error_code ignored;
        stdfs::remove(staged, ignored);
        return std::move(r).error();
    }
    auto placed = rename_no_replace(staged, to);
    // A taken name also discards the hidden copy, so a caller that tries another name copies the
    // content anew.
    if (!placed || *placed != Placed::Done) {
        std::error_code ignored;
        stdfs::remove(staged, ignored);  // only ever our own copy
    }
    return placed;
}

// Moves a file under `to` unless taken, across file systems by copy, place, then delete.
Result<Placed> move_no_replace(const stdfs::path& from, const stdfs::path& to, Journal* journal = nullptr) {
    auto placed = rename_no_replace(from, to);
    if (!placed || *placed != Placed::OtherDevice) return placed;
    // The fallback below copies the content of a single file, so a folder is refused with the
    // cross-device error. `rename` gets folders across by moving their files one at a time.
    if (is_dir(from)) {
        return errno_error(EXDEV, fmt::format("move {} to {}", from.string(), to.string()));
    }
    auto copied = copy_no_replace(from, to, journal);
    if (!copied || *copied == Placed::Taken) return copied;
    // Recorded between placing the copy and deleting the source. Whatever happens next, undo can
    // tell the cases apart: if the source is still there the copy is surplus, and if it is gone
    // the copy is the only one left and must go back.
    if (journal) journal->copied_for_move(from, to);
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());  // our copy; the source is still there
        return errno_error(err, fmt::format("remove {}", from.string()));
    }
    return Placed::Done;
}

// Where the old content of `target` is kept while something replaces it: a hard link where the
// file system allows one, else a copy. Recorded, so that undo restores it and keep deletes it.
Result<void> back_up(const stdfs::path& target, Journal& journal) {
    const auto backup = staging_path(target);
    journal.staging(backup);
    // With a link the name `target` stays in place throughout; a later rename over it replaces the
    // name only, and the old content lives on under the backup name.
    if (::link(target.c_str(), backup.c_str()) != 0) {
        if (auto r = copy_content(target, backup); !r) {
            std::error_code ignored;
            stdfs::remove(backup, ignored);
            return std::move(r).error().context(fmt::format("keep the old {}", target.string()));
        }
    }
    journal.set_aside(target, backup);
    return utils::ok();
}

// Moves a folder's old occupant (a file) aside so that a folder can take the name.
Result<void> set_file_aside(const stdfs::path& target, Journal& journal) {
    const auto backup = staging_path(target);
    journal.staging(backup);
    // A rename rather than a link, since mkdir needs the name itself to be free.
    auto placed = rename_no_replace(target, backup);
    if (!placed) return std::move(placed).error();
    if (*placed != Placed::Done) return Error(fmt::format("cannot set {} aside", target.string()));
    journal.set_aside(target, backup);
    return utils::ok();
}

// Puts one file at `to` and returns the path it really got, which differs from `to` when a
// conflict name was needed. Overwriting keeps the old file as a backup first; with a free `to`,
// the overwriting case takes the same path as the other one. On failure the steps done so far stay
// in the journal, and the caller has to undo them.
Result<stdfs::path> place_file(const stdfs::path& from, const stdfs::path& to, bool overwrite, bool move,
                               Journal& journal) {
    if (auto r = create_parent(to, journal); !r) return std::move(r).error();
    if (overwrite && fs::exists(to)) {
        // A file does not replace a folder, even with overwrite set.
        if (is_dir(to)) {
            return Error(std::make_error_code(std::errc::is_a_directory).message())
                .context(fmt::format("{} {} over {}", move ? "move" : "copy", from.string(), to.string()));
        }
        if (auto r = back_up(to, journal); !r) return std::move(r).error();
        // The new content takes the name in one step: readers see the old or the new file.
        const auto staged = staging_path(to);
        if (move) {
            std::error_code ec;
            stdfs::rename(from, to, ec);
            if (!ec) {
                journal.moved(from, to);
                return to;
            }
            // Only a move between file systems goes on to the copy below; after any other error
            // the source is still in place and the caller's undo handles the backup.
            if (ec != std::errc::cross_device_link) {
                return fs_error(ec, fmt::format("move {} to {}", from.string(), to.string()));
            }
        }
        journal.staging(staged);
        // A partial copy left by a failure here is removed by undo through the staging step
        // recorded just before.
        if (auto r = copy_content(from, staged); !r) return std::move(r).error();
        std::error_code ec;
        stdfs::rename(staged, to, ec);
        if (ec) {
            stdfs::remove(staged, ec);
            return fs_error(ec, fmt::format("replace {}", to.string()));
        }
        if (move) {
            // The same order as in `move_no_replace`: noted before the source goes. If the unlink
            // fails, undo finds the source still there, deletes the copy and then restores the
            // backup.
            journal.copied_for_move(from, to);
            if (::unlink(from.c_str()) != 0) {
                return errno_error(errno, fmt::format("remove {}", from.string()));
            }
            journal.moved(from, to);  // undone by moving the copy back
        } else {
            journal.created_file(to);
        }
        return to;
    }
    // A name is only taken while free; one lost to someone else sends us to the next free name.
    auto target = to;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        auto placed = move ? move_no_replace(from, target, &journal) : copy_no_replace(from, target, &journal);
        if (!placed) return std::move(placed).error();
        if (*placed == Placed::Done) {
            if (move) {
                // The journal gets `target`, the name really used, since undo would otherwise look
                // for the file at `to`.
                journal.moved(from, target);
            } else {
                journal.created_file(target);
            }
            return target;
        }
        target = conflict_rename(to);
    }
    return Error(fmt::format("no free name for {}", to.string()));
}

// A new folder at `to`, or at the next free conflict name when `to` holds a file.
Result<stdfs::path> folder_target(const stdfs::path& to, bool overwrite, Journal& journal) {
    if (!fs::exists(to)) {
        if (auto r = create_folder(to, journal); !r) return std::move(r).error();
        return to;
    }
    // An existing folder is merged into. It is not recorded, so undo leaves it standing.
    if (is_dir(to)) return to;
    if (overwrite) {
        if (auto r = set_file_aside(to, journal); !r) return std::move(r).error();
        if (auto r = create_folder(to, journal); !r) return std::move(r).error();
        return to;
    }
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto target = conflict_rename(to);
        // The mkdir itself claims the name. `conflict_rename` only found it free, and EEXIST means
        // that someone else was quicker, so the search runs again.
        if (::mkdir(target.c_str(), 0777) == 0) {
            journal.created_folder(target);
            return target;
        }
        if (errno != EEXIST) return errno_error(errno, fmt::format("create folder {}", target.string()));
    }
    return Error(fmt::format("no free name for {}", to.string()));
}

Result<std::vector<stdfs::path>> entries_of(const stdfs::path& folder) {
    // Collected first: moving entries out while listing would disturb the listing.
    std::vector<stdfs::path> entries;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return fs_error(ec, fmt::format("list {}", folder.string()));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fs_error(ec, fmt::format("list {}", folder.string()));
        entries.push_back(it->path());
    }
    // An increment that fails can leave the iterator at the end, which stops the loop before its
    // own check runs. This one keeps a cut-off listing from passing as complete.
    if (ec) return fs_error(ec, fmt::format("list {}", folder.string()));
    // Sorted so that the entries, and with them the conflict names handed out, come in the same
    // order each time.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Runs `op` and undoes its journal when it fails.
template <typename Op>
Result<void> undo_on_failure(Op&& op) {
    // This journal has no note and lives in memory only. Either branch below empties it; should
    // `op` throw, its destructor does the undo.
    Journal journal;
    auto r = op(journal);
    if (r) {
        journal.keep();
        return utils::ok();
    }
    auto error = std::move(r).error();
    if (auto undone = journal.undo(); !undone) return std::move(error).context(undone.error().describe());
    return error;
}

}  // namespace

std::string_view type_name(Type type) {
    for (const auto& [name, value] : TYPE_NAMES) {
        if (value == type) return name;
    }
    // A value outside the table is written as "none".
    return "none";
}

Result<Type> type_from_json(const nlohmann::json& value) {
    std::string text;
    if (value.is_string()) {
        // A type may be written as "copy" or as {"copy": null}. An object with more than one key,
        // or with a value other than null, is refused.
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = value.begin().key();  // the general enumeration form {"copy": null}
    } else {
        return Error(fmt::format(
            "invalid type: {}, expected one of `none`, `rename`, `remove`, `copy`", value.dump()));
    }
    for (const auto& [name, type] : TYPE_NAMES) {
        if (text == name) return type;
    }
    return Error(fmt::format(
        "unknown variant `{}`, expected one of `none`, `rename`, `remove`, `copy`", text));
}

nlohmann::ordered_json task_to_json(const FileEditTask& task) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = std::string(type_name(task.type));
    out["from"] = task.from;
    out["to"] = task.to;
    // An unset choice is written as null, which `task_from_json` reads back as unset, so unset and
    // false stay distinct.
    out["overwrite"] = task.overwrite ? nlohmann::ordered_json(*task.overwrite) : nullptr;
    return out;
}

// The fields `type`, `from` and `to` are required, `overwrite` may be missing or null, and other
// keys are ignored.
Result<FileEditTask> task_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return Error("invalid type: expected a task object");
    FileEditTask task;
    auto type = value.find("type");
    if (type == value.end()) return Error("missing field `type`");
    auto kind = type_from_json(*type);
    if (!kind) return std::move(kind).error();
    task.type = *kind;
    for (auto [field, key] : {std::pair{&task.from, "from"}, std::pair{&task.to, "to"}}) {
        auto it = value.find(key);
        if (it == value.end()) return Error(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return Error(fmt::format("invalid type of `{}`, expected a string", key));
        *field = it->get<std::string>();
    }
    auto overwrite = value.find("overwrite");
    if (overwrite != value.end() && !overwrite->is_null()) {
        if (!overwrite->is_boolean()) return Error("invalid type of `overwrite`, expected a boolean");
        task.overwrite = overwrite->get<bool>();
    }
    return task;
}

Result<std::vector<FileEditTask>> tasks_from_json(const nlohmann::json& value) {
    if (!value.is_array()) return Error("invalid type: expected a list of tasks");
    std::vector<FileEditTask> tasks;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto task = task_from_json(value[i]);
        // The first bad entry fails the whole list. The index counts from zero, so the second task
        // is reported as task 1.
        if (!task) return std::move(task).error().context(fmt::format("read task {}", i));
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

// Compares the text only, without asking the file system. a/./b/ equals a/b, but a/../b differs
// from b because parent parts are not resolved.
bool is_same_path(const stdfs::path& a, const stdfs::path& b) {
    auto components = [](const stdfs::path& p) {
        std::vector<stdfs::path> out;
        for (const auto& part : p) {
            if (part.empty() || part == ".") continue;
            out.push_back(part);
        }
        return out;
    };
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

// Follows links, so a dangling link does not exist. A path whose state cannot be read also counts
// as not existing.
bool exists(const stdfs::path& path) {
    std::error_code ec;
    const auto status = stdfs::status(path, ec);
    return !ec && stdfs::exists(status);
}

// Runs the task on its own: a success is final at once, so for a removal the file set aside is
// deleted before this returns.
Result<void> FileEditTask::run() const {
    return undo_on_failure([this](Journal& journal) -> Result<void> {
        auto r = run(journal);
        if (!r) return std::move(r).error();
        return utils::ok();
    });
}

// Returns the path the file ended up at, which may be a conflict name. On failure the whole
// journal is undone, including steps it held before this call, so pass one whose earlier steps may
// go too. On success nothing is final until the caller calls `keep`.
Result<stdfs::path> FileEditTask::run(Journal& journal) const {
    if (type == Type::None) return stdfs::path(from);
    // `copy` and `rename` treat a missing source as nothing to do, so a task has to check here for
    // it to count as a failure.
    if (!fs::exists(from)) return Error(fmt::format("source does not exist: {}", from));
    const bool replace = overwrite.value_or(false);
    Result<stdfs::path> done = stdfs::path(from);
    switch (type) {
        case Type::Rename: done = fs::rename(from, to, replace, journal); break;
        case Type::Copy: done = fs::copy(from, to, replace, journal); break;
        case Type::Remove: {
            // Set aside, not deleted: the caller may still need it back.
            const auto aside = staging_path(from);
            journal.staging(aside);
            auto placed = rename_no_replace(from, aside);
            if (!placed) {
                done = std::move(placed).error().context(fmt::format("remove {}", from));
            } else if (*placed != Placed::Done) {
                done = Error(fmt::format("cannot set {} aside", from));
            } else {
                journal.set_aside(from, aside);
            }
            break;
        }
        case Type::None: break;
    }
    if (!done) {
        auto error = std::move(done).error();
        if (auto undone = journal.undo(); !undone) return std::move(error).context(undone.error().describe());
        return error;
    }
    return done;
}

// The path really used is dropped here; a caller that needs to know about a conflict name uses the
// overload with a journal.
Result<void> copy(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    return undo_on_failure([&](Journal& journal) -> Result<void> {
        auto r = fs::copy(from, to, overwrite, journal);
        if (!r) return std::move(r).error();
        return utils::ok();
    });
}

Result<void> rename(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    return undo_on_failure([&](Journal& journal) -> Result<void> {
        auto r = fs::rename(from, to, overwrite, journal);
        if (!r) return std::move(r).error();
        return utils::ok();
    });
}

Result<stdfs::path> copy(const stdfs::path& from, const stdfs::path& to, bool overwrite, Journal& journal) {
    // A missing source succeeds without doing anything, so an entry that vanishes while its folder
    // is being copied does not fail the copy.
    if (!fs::exists(from) || resolves_to_same(from, to)) return to;
    if (!is_dir(from)) return place_file(from, to, overwrite, false, journal);
    // The target would otherwise turn up among the entries of the source, and the recursion would
    // keep copying it into itself.
    if (lies_inside(to, from)) {
        return Error(fmt::format("cannot copy folder {} into itself ({})", from.string(), to.string()));
    }
    // Here the old file changes its name and the new folder gets `to`. In `rename` it is the other
    // way round: the file stays and the folder takes the conflict name, by way of `folder_target`.
    if (fs::exists(to) && !is_dir(to) && !overwrite) {
        // The file gives way to the folder under its next free name.
        for (int attempt = 0;; ++attempt) {
            if (attempt == 10000) return Error(fmt::format("no free name for {}", to.string()));
            const auto aside = conflict_rename(to);
            auto placed = rename_no_replace(to, aside);
            if (!placed) return std::move(placed).error().context(fmt::format("move {} aside", to.string()));
            if (*placed == Placed::Done) {
                journal.moved(to, aside);
                break;
            }
            if (*placed == Placed::OtherDevice) return Error(fmt::format("cannot move {} aside", to.string()));
        }
    }
    auto target = folder_target(to, overwrite, journal);
    if (!target) return target;
    auto entries = entries_of(from);
    if (!entries) return std::move(entries).error();
    for (const auto& entry : *entries) {
        if (auto r = fs::copy(entry, *target / entry.filename(), overwrite, journal); !r) return r;
    }
    return target;
}

Result<stdfs::path> rename(const stdfs::path& from, const stdfs::path& to, bool overwrite, Journal& journal) {
    if (!fs::exists(from) || resolves_to_same(from, to)) return to;
    if (!is_dir(from)) return place_file(from, to, overwrite, true, journal);
    if (lies_inside(to, from)) {
        return Error(fmt::format("cannot move folder {} into itself ({})", from.string(), to.string()));
    }
    // The folder is not renamed as a whole, because the target may already exist and be merged
    // into. Each entry moves by itself and settles its own conflicts.
    auto target = folder_target(to, overwrite, journal);
    if (!target) return target;
    auto entries = entries_of(from);
    if (!entries) return std::move(entries).error();
    for (const auto& entry : *entries) {
        if (auto r = fs::rename(entry, *target / entry.filename(), overwrite, journal); !r) return r;
    }
    // The source goes only if no file is left in it, for example one that was added after the
    // listing.
    auto empty = is_dir_empty_recursive(from);
    if (!empty) return std::move(empty).error();
    if (*empty) {
        std::error_code ec;
        stdfs::remove_all(from, ec);  // only folders are left in it
        if (ec) return fs_error(ec, fmt::format("remove {}", from.string()));
        // Recorded after the files were moved out, so undo makes the folder again before it brings
        // them back.
        journal.removed_folder(from);
    }
    return target;
}

Journal::Journal(stdfs::path note) : note_(std::move(note)) {}

// A journal that was neither kept nor undone is undone here, which covers early returns and
// exceptions. A destructor cannot return the error, so it goes to the log.
Journal::~Journal() {
    if (steps_.empty()) return;
    if (auto r = undo(); !r) {
        utils::log::error(LOG_TARGET, "{}", r.error().describe());
    }
}

void Journal::record(Step step) {
    if (note_) {
        // One line per step, appended before the step's effect can outlive a kill; it must
        // outlive the process, not the machine.
        if (steps_.empty()) {
            std::error_code ignored;
            stdfs::create_directories(note_->parent_path(), ignored);
        }
        // The kind is stored as its number, so reordering the kinds changes the meaning of notes
        // already on disk. JSON escapes a line break inside a file name, which keeps a step on one
        // line.
        const auto line = nlohmann::json::array({static_cast<int>(step.kind), step.from.string(), step.to.string()})
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (std::FILE* out = std::fopen(note_->c_str(), "a")) {
            std::fputs((line + "\n").c_str(), out);
            std::fclose(out);
        }
    }
    steps_.push_back(std::move(step));
}

void Journal::forget_note() {
    if (!note_) return;
    std::error_code ignored;
    stdfs::remove(*note_, ignored);
}

// Steps about something new fill only the second path, `removed_folder` fills only the first, and
// those that join two places fill both. `undo` relies on this.
void Journal::moved(stdfs::path from, stdfs::path to) { record({Kind::Moved, std::move(from), std::move(to)}); }
void Journal::created_file(stdfs::path path) { record({Kind::CreatedFile, {}, std::move(path)}); }
void Journal::created_folder(stdfs::path path) { record({Kind::CreatedFolder, {}, std::move(path)}); }
void Journal::set_aside(stdfs::path original, stdfs::path backup) {
    record({Kind::SetAside, std::move(original), std::move(backup)});
}
void Journal::removed_folder(stdfs::path path) { record({Kind::RemovedFolder, std::move(path), {}}); }
void Journal::staging(stdfs::path path) { record({Kind::Staging, {}, std::move(path)}); }
void Journal::copied_for_move(stdfs::path from, stdfs::path to) {
    record({Kind::CopiedForMove, std::move(from), std::move(to)});
}
void Journal::committed() { record({Kind::Committed, {}, {}}); }

void Journal::keep() {
    for (const auto& step : steps_) {
        // The backups go; a hidden file still there is a leftover of ours (a placed one has
        // taken its final name).
        if (step.kind != Kind::SetAside && step.kind != Kind::Staging) continue;
        std::error_code ec;
        if (step.kind == Kind::Staging && !is_taken(step.to)) continue;
        // What was set aside may be a whole folder from a removal, hence the recursive delete. A
        // failure is only logged, as the edits themselves already stand.
        stdfs::remove_all(step.to, ec);
        if (ec) utils::log::warn(LOG_TARGET, "cannot remove {}: {}", step.to.string(), ec.message());
    }
    // With no steps left, the destructor has nothing to undo.
    steps_.clear();
    forget_note();
}

// Rebuilds a journal from its note; a missing file gives an empty one. The result is live:
// dropping it without `keep` undoes the steps it holds.
std::unique_ptr<Journal> Journal::read(const stdfs::path& note) {
    auto journal = std::make_unique<Journal>(note);
    std::ifstream in(note);
    for (std::string line; std::getline(in, line);) {
        // A line cut off by the kill is the last one, of a step that had not begun.
        const auto step = nlohmann::json::parse(line, nullptr, false);
        if (!step.is_array() || step.size() != 3 || !step[0].is_number_integer() || !step[1].is_string() ||
            !step[2].is_string()) {
            continue;
        }
        const int kind = step[0].get<int>();
        // `Committed` serves as the upper bound, so it has to stay the last kind; steps of a kind
        // placed after it would be dropped.
        if (kind < 0 || kind > static_cast<int>(Kind::Committed)) continue;
        // Added directly and not through `record`, which would append the line to the note again.
        journal->steps_.push_back({static_cast<Kind>(kind), step[1].get<std::string>(), step[2].get<std::string>()});
    }
    return journal;
}

bool Journal::was_committed() const {
    return std::any_of(steps_.begin(), steps_.end(), [](const Step& step) { return step.kind == Kind::Committed; });
}

// Each step is reversed in the state it left behind, hence the backward order. For an overwriting
// move across file systems the journal ends with set aside, staging, copied for move, moved. Undo
// brings the file back to its source, skips the copy step as completed, finds no staging file, and
// then returns the backup to the name now free.
Result<void> Journal::undo() {
    std::vector<std::string> stranded;
    // Brings `at` back to `home`; where `home` is taken now, to a visible free name beside it.
    auto bring_back = [&](const stdfs::path& at, const stdfs::path& home) {
        std::error_code ignored;
        if (home.has_parent_path()) stdfs::create_directories(home.parent_path(), ignored);
        auto placed = move_no_replace(at, home);
        if (placed && *placed == Placed::Done) return;
        // Only a taken home leads to a second try, at a conflict name. Even when that works the
        // file counts as stranded, so the caller gets an error that says where it is.
        if (placed) {
            const auto beside = conflict_rename(home);
            auto again = move_no_replace(at, beside);
            if (again && *again == Placed::Done) {
                stranded.push_back(fmt::format("{} is at {}", home.string(), beside.string()));
                return;
            }
        }
        stranded.push_back(fmt::format("{} is at {}", home.string(), at.string()));
    };
    // A copy made for a move that then completed is undone by that move's step.
    auto completed = [&](auto copied) {
        // Reverse iterators begin at the newest step, so this looks through just the steps
        // recorded after the copy.
        for (auto later = steps_.rbegin(); later != copied; ++later) {
            if (later->kind == Kind::Moved && later->from == copied->from && later->to == copied->to) return true;
        }
        return false;
    };
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        std::error_code ec;
        switch (it->kind) {
            case Kind::Moved: bring_back(it->to, it->from); break;
            case Kind::CopiedForMove:
                if (completed(it)) break;
                // Cut off before the source was deleted: the copy is ours and goes.
                if (is_taken(it->from)) {
                    stdfs::remove(it->to, ec);
                } else if (is_taken(it->to)) {
                    bring_back(it->to, it->from);
                }
                break;
            case Kind::Staging:
                if (is_taken(it->to)) stdfs::remove(it->to, ec);
                break;
            case Kind::Committed: break;
            case Kind::CreatedFile:  // our own copy
                stdfs::remove(it->to, ec);
                if (ec) stranded.push_back(fmt::format("our copy {} stays ({})", it->to.string(), ec.message()));
                break;
            // rmdir refuses a folder that is not empty, so files others have put there since are
            // kept, and the folder with them.
            case Kind::CreatedFolder: ::rmdir(it->to.c_str()); break;   // only while empty
            case Kind::SetAside: {
                // A hard-link backup may share the name's content; replacing keeps that right.
                if (is_taken(it->from) && stdfs::equivalent(it->from, it->to, ec)) {
                    stdfs::remove(it->to, ec);
                    break;
                }
                bring_back(it->to, it->from);
                break;
            }
            case Kind::RemovedFolder: stdfs::create_directories(it->from, ec); break;
        }
    }
    // Cleared even when files are stranded: undo runs once, and the destructor does not try again.
    steps_.clear();
    forget_note();
    if (stranded.empty()) return utils::ok();
    std::string list;
    for (const auto& s : stranded) list += (list.empty() ? "" : "; ") + s;
    utils::log::error(LOG_TARGET, "could not put every file back: {}", list);
    return Error(fmt::format("could not put every file back: {}", list));
}

// Deletes at once, with no journal to bring it back. A missing path is a success, and so is a
// folder that still holds a file, which is left untouched.
Result<void> remove(const stdfs::path& path) {
    if (!fs::exists(path)) return utils::ok();
    std::error_code ec;
    if (!is_dir(path)) {
        stdfs::remove(path, ec);
        if (ec) return fs_error(ec, fmt::format("remove {}", path.string()));
        return utils::ok();
    }
    auto empty = is_dir_empty_recursive(path);
    if (!empty) return std::move(empty).error();
    if (!*empty) return utils::ok();
    stdfs::remove_all(path, ec);  // only folders are left in it
    if (ec) return fs_error(ec, fmt::format("remove {}", path.string()));
    return utils::ok();
}

// True when there are only folders at any depth: a/b/c without files counts as empty, while
// a/b/x.txt makes a, too, not empty.
Result<bool> is_dir_empty_recursive(const stdfs::path& path) {
    std::error_code ec;
    stdfs::directory_iterator it(path, ec);
    if (ec) return fs_error(ec, fmt::format("list {}", path.string()));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fs_error(ec, fmt::format("list {}", path.string()));
        if (!is_dir(it->path())) return false;
        auto sub = is_dir_empty_recursive(it->path());
        // Hands on both an error and a false answer as they are; only an empty subfolder lets the
        // loop continue.
        if (!sub || !*sub) return sub;
    }
    if (ec) return fs_error(ec, fmt::format("list {}", path.string()));
    return true;
}

// Finds a free name without reserving it, so callers must place with an operation that refuses a
// taken name and be ready to ask again. A free `path` comes back unchanged. With stem photo_3 and
// extension jpg the first candidate is photo_4.jpg; with stem photo it is photo_1.jpg.
stdfs::path conflict_rename(const stdfs::path& path) {
    if (!fs::exists(path)) return path;
    auto [stem, ext] = path_template::file_stem_ext(path);
    auto [base, n] = parse_file_stem(stem.value_or(""));
    // Counted in 64 bits, so that a stem ending in the largest 32-bit number, 4294967295, goes on
    // to 4294967296 and does not wrap to 0.
    for (std::uint64_t k = std::uint64_t{n} + 1;; ++k) {
        auto candidate = path;
        candidate.replace_filename(fmt::format("{}_{}.{}", base, k, ext.value_or("")));
        if (!fs::exists(candidate)) return candidate;
    }
}

// Splits a trailing number off a stem: photo_007 gives photo and 7. If what follows the last
// underscore is empty, not all digits, or too large for 32 bits, the whole stem comes back with 0,
// as for photo_3a.
std::pair<std::string, std::uint32_t> parse_file_stem(std::string_view stem) {
    const auto underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) return {std::string(stem), 0};
    auto digits = stem.substr(underscore + 1);
    // from_chars does not accept a plus sign, so one is dropped first: photo_+5 reads as 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return {std::string(stem), 0};
    }
    // The loop below also drops further underscores, so photo__3 gives photo and the next name is
    // photo_4.
    auto base = stem.substr(0, underscore);
    while (base.ends_with('_')) base.remove_suffix(1);
    return {std::string(base), number};
}

}  // namespace tesvani::native::task::fs
