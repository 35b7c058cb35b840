#include "native/task/execute.h"

#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <system_error>

#include <unistd.h>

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

// The batches running now; `quit` waits for them. `mutex_` guards the count and the flag.
class Batches {
public:
    bool enter() {
        std::lock_guard hold(mutex_);
        if (quitting_) return false;
        ++running_;
        return true;
    }
    void leave() {
        {
            std::lock_guard hold(mutex_);
            --running_;
        }
        ended_.notify_all();
    }
    void quit() {
        std::unique_lock hold(mutex_);
        quitting_ = true;
        ended_.wait(hold, [&] { return running_ == 0; });
    }
    void reset() {
        std::lock_guard hold(mutex_);
        quitting_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int running_ = 0;
    bool quitting_ = false;
};

Batches& BATCHES() {
    static Batches batches;
    return batches;
}

// A fresh note name in `folder`: the process and a counter.
stdfs::path note_in(const stdfs::path& folder) {
    static std::atomic<std::uint64_t> next{0};
    return folder / fmt::format("{}-{}", ::getpid(), next++);
}

}  // namespace

stdfs::path notes_folder(const stdfs::path& data) { return data / "file-edits"; }

void recover(const stdfs::path& folder) {
    if (const auto settled = fs::Journal::recover(folder); settled > 0) {
        utils::log::info(LOG_TARGET, "{} file operation(s) cut off when the program last ended were settled", settled);
    }
}

void quit() { BATCHES().quit(); }

void reset() { BATCHES().reset(); }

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

    const bool places = task.type == fs::Type::Rename || task.type == fs::Type::Copy;
    if (places && !target_name(task.to)) {
        return utils::Error(fmt::format("target has no file name: {}", task.to));
    }

    auto tx = store.begin();
    if (!tx) return std::move(tx).error();
    auto& rows = **tx;
    // The file goes first, so that the rows record the name it really took; until the commit
    // it can still go back (a removed file is only set aside).
    const auto notes = store.notes_folder();
    fs::Journal journal = notes ? fs::Journal(note_in(*notes)) : fs::Journal();
    auto placed = task.run(journal);
    if (!placed) return std::move(placed).error();
    const auto used = placed->string();
    const auto name = places ? target_name(used) : std::nullopt;

    auto finish = [&]() -> utils::Result<void> {
        utils::Result<void> changed = utils::ok();
        switch (task.type) {
            case fs::Type::Rename: changed = rows.rename_rows(task.from, used, *name); break;
            case fs::Type::Remove: changed = rows.remove_rows(task.from); break;
            case fs::Type::Copy: changed = rows.copy_rows(task.from, used, *name); break;
            case fs::Type::None: utils::log::info(LOG_TARGET, "none: {}", task.from); break;
        }
        if (!changed) return changed;
        if (auto cleaned = rows.auto_clean(); !cleaned) return cleaned;
        return rows.commit();
    };
    if (auto done = finish(); !done) {
        // The rows roll back to the old path, so the file must go back there too.
        auto error = std::move(done).error();
        if (auto undone = journal.undo(); !undone) return std::move(error).context(undone.error().describe());
        return error;
    }
    journal.committed();
    journal.keep();
    return utils::ok();
}

utils::Result<ExecuteOutcome> execute_edit_tasks(std::vector<fs::FileEditTask> tasks, EditStore* store) {
    if (store == nullptr) return utils::Error("sqlite connection error");
    // A quit waits for the batch to end whole; one that comes after it changes nothing.
    if (!BATCHES().enter()) return utils::Error("the program is quitting: no file was changed");
    struct Leave {
        ~Leave() { BATCHES().leave(); }
    } leave;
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
