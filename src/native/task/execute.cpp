#include "native/task/execute.h"

#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tesvani::native::task {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view LOG_TARGET = "tesvani_lib::native::task";

// The last real component of `to`, none for an empty path, the root or a "..".
std::optional<std::string> target_name(const std::string& to) {
    std::optional<std::string> last;
    for (const auto& part : stdfs::path(to)) {
        if (part.empty() || part == ".") continue;
        last = part.native();
    }
    if (!last || *last == "/" || *last == "..") return std::nullopt;
    return utils::text::lossy_utf8(*last);
}

}  // namespace

utils::Result<void> execute_edit_task(const fs::FileEditTask& task, EditStore& store) {
    std::error_code ec;
    const auto status = stdfs::status(task.from, ec);
    if (ec || !stdfs::exists(status)) {
        return utils::Error(fmt::format("source does not exist: {}", task.from));
    }
    if (!stdfs::is_regular_file(status)) return utils::ok();
    if (task.from == task.to) {
        if (task.type == fs::Type::Rename) return utils::ok();
        if (task.type == fs::Type::Copy) return utils::Error("source and destination are the same");
    }

    // The file goes to a conflict name when the target is taken; the rows must follow it there.
    auto effective = task;
    if ((task.type == fs::Type::Rename || task.type == fs::Type::Copy) && !task.overwrite.value_or(false) &&
        !fs::is_same_path(task.from, task.to)) {
        effective.to = fs::conflict_rename(task.to).string();
    }
    const auto name = target_name(effective.to);
    if (!name && (task.type == fs::Type::Rename || task.type == fs::Type::Copy)) {
        return utils::Error(fmt::format("target has no file name: {}", task.to));
    }

    auto tx = store.begin();
    if (!tx) return std::move(tx).error();
    auto& rows = **tx;
    utils::Result<void> changed = utils::ok();
    switch (task.type) {
        case fs::Type::Rename: changed = rows.rename_rows(task.from, effective.to, *name); break;
        case fs::Type::Remove: changed = rows.remove_rows(task.from); break;
        case fs::Type::Copy: changed = rows.copy_rows(task.from, effective.to, *name); break;
        case fs::Type::None: utils::log::info(LOG_TARGET, "none: {}", task.from); break;
    }
    if (!changed) return changed;
    if (auto cleaned = rows.auto_clean(); !cleaned) return cleaned;
    if (auto ran = effective.run(); !ran) return ran;  // dropping the transaction rolls back
    return rows.commit();
}

utils::Result<ExecuteOutcome> execute_edit_tasks(std::vector<fs::FileEditTask> tasks, EditStore* store) {
    if (store == nullptr) return utils::Error("sqlite connection error");
    ExecuteOutcome outcome;
    for (auto& task : tasks) {
        auto r = execute_edit_task(task, *store);
        if (r) continue;
        outcome.failed.push_back(std::move(task));
        outcome.last_error = std::move(r).error();
    }
    for (std::size_t start = 0; start < outcome.failed.size(); start += RECORD_CHUNK) {
        const auto count = std::min(RECORD_CHUNK, outcome.failed.size() - start);
        // A chunk that cannot be recorded is dropped; the caller still gets the whole list.
        if (auto recorded = store->record_failed(std::span(outcome.failed).subspan(start, count)); !recorded) {
            continue;
        }
    }
    return outcome;
}

}  // namespace tesvani::native::task
