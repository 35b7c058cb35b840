#include "native/task/fs.h"

#include "native/task/path_template.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <random>
#include <system_error>

#include <cstdio>

namespace tesvani::native::task::fs {
namespace stdfs = std::filesystem;
using utils::Error;
using utils::Result;

namespace {

constexpr std::array<std::pair<std::string_view, Type>, 4> TYPE_NAMES = {{
    {"none", Type::None},
    {"rename", Type::Rename},
    {"remove", Type::Remove},
    {"copy", Type::Copy},
}};

Error fs_error(const std::error_code& ec, std::string step) {
    return Error(ec.message()).context(std::move(step));
}

bool is_dir(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_directory(path, ec);
}

Result<void> create_folder(const stdfs::path& path) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) return fs_error(ec, fmt::format("create folder {}", path.string()));
    return utils::ok();
}

Result<void> create_parent(const stdfs::path& to) {
    if (!to.has_parent_path() || fs::exists(to.parent_path())) return utils::ok();
    return create_folder(to.parent_path());
}

// A fresh name beside `target` for building a replacement before it takes the target's place.
stdfs::path staging_path(const stdfs::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    for (;;) {
        auto candidate = target.parent_path() /
                         fmt::format(".{}.{:016x}.partial", target.filename().string(), generator());
        if (!fs::exists(candidate)) return candidate;
    }
}

// Whether `inner` lies strictly inside `outer`, after resolving links and relative parts.
bool lies_inside(const stdfs::path& inner, const stdfs::path& outer) {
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
    for (; ii != i.end(); ++ii) {
        if (!ii->empty()) return true;
    }
    return false;
}

bool resolves_to_same(const stdfs::path& a, const stdfs::path& b) {
    if (is_same_path(a, b)) return true;
    std::error_code ec;
    return stdfs::equivalent(a, b, ec);
}

Result<void> copy_file_to(const stdfs::path& from, const stdfs::path& to) {
    std::error_code ec;
    stdfs::copy_file(from, to, stdfs::copy_options::none, ec);
    if (ec) return fs_error(ec, fmt::format("copy {} to {}", from.string(), to.string()));
    return utils::ok();
}

// Puts `staged` in the place of `target`: a file is replaced in one rename; a file replaced by
// a folder must go first, but only now that the folder is complete.
Result<void> replace_with(const stdfs::path& staged, const stdfs::path& target) {
    std::error_code ec;
    if (is_dir(staged) && fs::exists(target) && !is_dir(target)) {
        stdfs::remove(target, ec);
        if (ec) return fs_error(ec, fmt::format("remove {}", target.string()));
    }
    stdfs::rename(staged, target, ec);
    if (ec) {
        std::error_code ignored;
        stdfs::remove_all(staged, ignored);
        return fs_error(ec, fmt::format("replace {}", target.string()));
    }
    return utils::ok();
}

Result<void> copy_entries(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    std::error_code ec;
    stdfs::directory_iterator it(from, ec);
    if (ec) return fs_error(ec, fmt::format("list {}", from.string()));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fs_error(ec, fmt::format("list {}", from.string()));
        if (auto r = fs::copy(it->path(), to / it->path().filename(), overwrite); !r) return r;
    }
    if (ec) return fs_error(ec, fmt::format("list {}", from.string()));
    return utils::ok();
}

Result<void> move_entries(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    // Collected first: moving entries out while listing would disturb the listing.
    std::vector<stdfs::path> entries;
    std::error_code ec;
    stdfs::directory_iterator it(from, ec);
    if (ec) return fs_error(ec, fmt::format("list {}", from.string()));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fs_error(ec, fmt::format("list {}", from.string()));
        entries.push_back(it->path());
    }
    if (ec) return fs_error(ec, fmt::format("list {}", from.string()));
    for (const auto& entry : entries) {
        if (auto r = fs::rename(entry, to / entry.filename(), overwrite); !r) return r;
    }
    return utils::ok();
}

}  // namespace

std::string_view type_name(Type type) {
    for (const auto& [name, value] : TYPE_NAMES) {
        if (value == type) return name;
    }
    return "none";
}

Result<Type> type_from_json(const nlohmann::json& value) {
    std::string text;
    if (value.is_string()) {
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
    out["overwrite"] = task.overwrite ? nlohmann::ordered_json(*task.overwrite) : nullptr;
    return out;
}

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
        if (!task) return std::move(task).error().context(fmt::format("read task {}", i));
        tasks.push_back(std::move(*task));
    }
    return tasks;
}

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

bool exists(const stdfs::path& path) {
    std::error_code ec;
    const auto status = stdfs::status(path, ec);
    return !ec && stdfs::exists(status);
}

Result<void> FileEditTask::run() const {
    if (type == Type::None) return utils::ok();
    if (!fs::exists(from)) return Error(fmt::format("source does not exist: {}", from));
    const bool replace = overwrite.value_or(false);
    switch (type) {
        case Type::Rename: return fs::rename(from, to, replace);
        case Type::Copy: return fs::copy(from, to, replace);
        case Type::Remove: {
            std::error_code ec;
            if (is_dir(from)) {
                stdfs::remove_all(from, ec);
            } else {
                stdfs::remove(from, ec);
            }
            if (ec) return fs_error(ec, fmt::format("remove {}", from));
            return utils::ok();
        }
        case Type::None: break;
    }
    return utils::ok();
}

Result<void> copy(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    if (!fs::exists(from) || resolves_to_same(from, to)) return utils::ok();
    if (is_dir(from)) {
        if (lies_inside(to, from)) {
            return Error(fmt::format("cannot copy folder {} into itself ({})", from.string(), to.string()));
        }
        if (!fs::exists(to)) {
            if (auto r = create_folder(to); !r) return r;
        } else if (!is_dir(to)) {
            if (overwrite) {
                const auto staged = staging_path(to);
                if (auto r = create_folder(staged); !r) return r;
                if (auto r = copy_entries(from, staged, overwrite); !r) {
                    std::error_code ignored;
                    stdfs::remove_all(staged, ignored);
                    return r;
                }
                return replace_with(staged, to);
            }
            std::error_code ec;
            const auto aside = conflict_rename(to);
            stdfs::rename(to, aside, ec);
            if (ec) return fs_error(ec, fmt::format("move {} aside", to.string()));
            if (auto r = create_folder(to); !r) return r;
        }
        return copy_entries(from, to, overwrite);
    }
    if (auto r = create_parent(to); !r) return r;
    if (!fs::exists(to)) return copy_file_to(from, to);
    if (!overwrite) return copy_file_to(from, conflict_rename(to));
    if (is_dir(to)) {
        return Error(std::make_error_code(std::errc::is_a_directory).message())
            .context(fmt::format("copy {} over {}", from.string(), to.string()));
    }
    // The old file stays until the new copy is complete.
    const auto staged = staging_path(to);
    if (auto r = copy_file_to(from, staged); !r) {
        std::error_code ignored;
        stdfs::remove(staged, ignored);
        return r;
    }
    return replace_with(staged, to);
}

Result<void> rename(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    if (!fs::exists(from) || resolves_to_same(from, to)) return utils::ok();
    std::error_code ec;
    if (!is_dir(from)) {
        if (auto r = create_parent(to); !r) return r;
        auto target = to;
        if (fs::exists(to) && !overwrite) target = conflict_rename(to);
        // The system's rename replaces an existing file in one step; a folder target fails.
        stdfs::rename(from, target, ec);
        if (ec) return fs_error(ec, fmt::format("move {} to {}", from.string(), target.string()));
        return utils::ok();
    }
    if (lies_inside(to, from)) {
        return Error(fmt::format("cannot move folder {} into itself ({})", from.string(), to.string()));
    }
    auto target = to;
    if (!fs::exists(to)) {
        if (auto r = create_folder(to); !r) return r;
    } else if (!is_dir(to)) {
        if (overwrite) {
            const auto staged = staging_path(to);
            if (auto r = create_folder(staged); !r) return r;
            if (auto r = move_entries(from, staged, overwrite); !r) return r;
            if (auto r = replace_with(staged, to); !r) return r;
            return fs::remove(from);
        }
        target = conflict_rename(to);
        if (auto r = create_folder(target); !r) return r;
    }
    if (auto r = move_entries(from, target, overwrite); !r) return r;
    return fs::remove(from);
}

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

Result<bool> is_dir_empty_recursive(const stdfs::path& path) {
    std::error_code ec;
    stdfs::directory_iterator it(path, ec);
    if (ec) return fs_error(ec, fmt::format("list {}", path.string()));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return fs_error(ec, fmt::format("list {}", path.string()));
        if (!is_dir(it->path())) return false;
        auto sub = is_dir_empty_recursive(it->path());
        if (!sub || !*sub) return sub;
    }
    if (ec) return fs_error(ec, fmt::format("list {}", path.string()));
    return true;
}

stdfs::path conflict_rename(const stdfs::path& path) {
    if (!fs::exists(path)) return path;
    auto [stem, ext] = path_template::file_stem_ext(path);
    auto [base, n] = parse_file_stem(stem.value_or(""));
    for (std::uint64_t k = std::uint64_t{n} + 1;; ++k) {
        auto candidate = path;
        candidate.replace_filename(fmt::format("{}_{}.{}", base, k, ext.value_or("")));
        if (!fs::exists(candidate)) return candidate;
    }
}

std::pair<std::string, std::uint32_t> parse_file_stem(std::string_view stem) {
    const auto underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) return {std::string(stem), 0};
    auto digits = stem.substr(underscore + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return {std::string(stem), 0};
    }
    auto base = stem.substr(0, underscore);
    while (base.ends_with('_')) base.remove_suffix(1);
    return {std::string(base), number};
}

}  // namespace tesvani::native::task::fs
