#include "native/task/execute.h"

#include "utils/env.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

// For tests of a kill at an exact step of a real run: TESVANI_TEST_KILL_AT="<step>:<n>" ends the
// program by SIGKILL the n-th time a task reaches that step. Off unless the variable is set.
class KillPoint {
public:
    KillPoint() {
        const auto setting = utils::env::get("TESVANI_TEST_KILL_AT");
        if (!setting) return;
        const auto colon = setting->rfind(':');
        step_ = setting->substr(0, colon);
        if (colon != std::string::npos) count_ = std::atoi(setting->c_str() + colon + 1);
    }
    void reach(std::string_view step) {
        if (step_.empty() || step != step_) return;
        if (++reached_ == count_) ::raise(SIGKILL);
    }

private:
    std::string step_;
    int count_ = 1;
    std::atomic<int> reached_{0};
};

void reach(std::string_view step) {
    static KillPoint point;
    point.reach(step);
}

// A fresh note name in `folder`: the process and a counter, which orders the notes of a run.
stdfs::path note_in(const stdfs::path& folder) {
    static std::atomic<std::uint64_t> next{0};
    return folder / fmt::format("{}-{}", ::getpid(), next++);
}

constexpr std::string_view BATCH_EXTENSION = ".batch";

// Where a task's file went, written before its rows change: after a kill, the rows say whether
// they followed it.
struct Placement {
    fs::Type type = fs::Type::None;
    std::string from;
    std::string used;
};

// A batch's note beside the notes of its tasks: one line per task whose file is in place,
// naming the task's note, and "ended" once every task has run. Until then the batch holds the
// journals of its moves and copies (their backups included), so that a kill puts the batch back
// whole at the next start; then it keeps them and the note goes.
class BatchNote {
public:
    explicit BatchNote(std::optional<stdfs::path> folder) : folder_(std::move(folder)) {}
    ~BatchNote() {
        if (path_) append(nlohmann::json::array({"ended"}));
        for (auto& journal : held_) journal->keep();
        if (!path_) return;
        std::error_code ignored;
        stdfs::remove(*path_, ignored);
    }
    //! A move or copy whose rows are committed, kept when the batch ends.
    void hold(std::unique_ptr<fs::Journal> journal) { held_.push_back(std::move(journal)); }
    BatchNote(const BatchNote&) = delete;
    BatchNote& operator=(const BatchNote&) = delete;

    //! The note of the next task, none when the tasks keep no notes.
    std::optional<stdfs::path> task_note() const {
        if (!folder_) return std::nullopt;
        return note_in(*folder_);
    }
    void placed(const stdfs::path& note, const Placement& placement) {
        if (!path_) path_ = note_in(*folder_) += BATCH_EXTENSION;
        append(nlohmann::json::array({"placed", note.filename().string(), fs::type_name(placement.type),
                                      placement.from, placement.used}));
    }

private:
    void append(const nlohmann::json& line) {
        // Like the task notes: it must outlive the process, not the machine.
        if (std::FILE* out = std::fopen(path_->c_str(), "a")) {
            std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), out);
            std::fclose(out);
        }
    }
    std::optional<stdfs::path> folder_;
    std::optional<stdfs::path> path_;
    std::vector<std::unique_ptr<fs::Journal>> held_;
};

// A task a batch note lists, and whether its batch ended.
struct Listed {
    Placement placement;
    bool ended = false;
};

// The tasks a batch note lists, by task note name.
void read_batch(const stdfs::path& note, std::map<std::string, Listed>& listed) {
    std::vector<std::string> names;
    bool ended = false;
    std::ifstream in(note);
    for (std::string text; std::getline(in, text);) {
        const auto line = nlohmann::json::parse(text, nullptr, false);
        if (!line.is_array() || line.empty() || !line[0].is_string()) continue;  // cut off by the kill
        ended = ended || line[0] == "ended";
        if (line[0] == "placed" && line.size() == 5 && line[1].is_string() && line[3].is_string() &&
            line[4].is_string()) {
            auto type = fs::type_from_json(line[2]);
            if (!type) continue;
            names.push_back(line[1].get<std::string>());
            listed[names.back()].placement = {*type, line[3].get<std::string>(), line[4].get<std::string>()};
        }
    }
    for (const auto& name : names) listed[name].ended = ended;
}

// Whether the rows already follow the placed file: a moved or copied file's row at its new path,
// no row left of a removed one.
utils::Result<bool> rows_followed(EditStore& store, const Placement& placement) {
    auto tx = store.begin();
    if (!tx) return std::move(tx).error();
    if (placement.type == fs::Type::Remove) {
        auto held = (*tx)->holds_image(placement.from);
        if (!held) return held;
        return !*held;
    }
    return (*tx)->holds_image(placement.used);
}

std::string name_of(const std::string& path) { return target_name(path).value_or(path); }

// Puts back a move or copy of a batch that did not end: the file goes back (a copy is deleted,
// a file it replaced comes back) and the rows follow wherever the file is then, through the
// same row changes as the forward task. A file whose old place is taken stays where it is. The
// note goes only once the rows are committed: a start cut off before that settles it again.
utils::Result<void> put_back(EditStore& store, fs::Journal& journal, const Placement& placement) {
    auto tx = store.begin();
    if (!tx) return std::move(tx).error();
    auto& rows = **tx;
    const auto note = journal.take_note();
    const auto& from = placement.from;
    const auto& used = placement.used;
    auto follow_to = [&](const std::string& at) {
        return at == from ? rows.rename_rows(used, from, name_of(from)) : rows.rename_rows(from, used, name_of(used));
    };
    utils::Result<void> changed = utils::ok();
    if (placement.type == fs::Type::Copy) {
        (void)journal.undo();  // what cannot go is logged
        changed = rows.remove_rows(used);
    } else if (!fs::exists(used)) {
        // Back already (a start cut off before its rows followed), or gone.
        journal.keep();
        if (fs::exists(from)) {
            changed = follow_to(from);
        } else {
            utils::log::error(LOG_TARGET, "{} cannot be put back to {}: it is not there any more", used, from);
        }
    } else if (fs::exists(from)) {
        utils::log::error(LOG_TARGET, "{} cannot be put back to {}, which is taken now: it stays where it is",
                          used, from);
        journal.keep();
        changed = follow_to(used);
    } else {
        (void)journal.undo();
        changed = follow_to(fs::exists(from) ? from : used);
    }
    reach("put back");
    if (changed) changed = rows.auto_clean();
    if (changed) changed = rows.commit();
    if (!changed) return std::move(changed).error().context(fmt::format("the rows of {} follow the file", from));
    if (note) {
        std::error_code ignored;
        stdfs::remove(*note, ignored);
    }
    return utils::ok();
}

// Settles one task a killed run left: a move or copy of a batch that did not end is put back,
// done or not; any other is kept when its rows were committed or already follow its file, else
// put back. A task its batch never listed was cut off before its rows could change. Fails when
// the library cannot be read or written; the note is left for the next start.
utils::Result<void> settle(EditStore& store, fs::Journal& journal, const Listed* listed) {
    const auto* placement = listed ? &listed->placement : nullptr;
    if (placement && !listed->ended && (placement->type == fs::Type::Rename || placement->type == fs::Type::Copy)) {
        return put_back(store, journal, *placement);
    }
    bool keep = journal.was_committed();
    if (!keep && placement) {
        auto followed = rows_followed(store, *placement);
        if (!followed) return std::move(followed).error();
        keep = *followed;
    }
    if (keep) {
        journal.keep();
    } else {
        (void)journal.undo();  // what cannot go back is logged
    }
    return utils::ok();
}

// The counter of a note name, which orders the notes of one run.
std::uint64_t counter_of(const stdfs::path& note) {
    const auto name = note.filename().string();
    return std::strtoull(name.c_str() + name.rfind('-') + 1, nullptr, 10);
}

}  // namespace

stdfs::path notes_folder(const stdfs::path& data) { return data / "file-edits"; }

void recover(const stdfs::path& folder, EditStore& store) {
    std::vector<stdfs::path> batches;
    std::vector<stdfs::path> tasks;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        (entry.path().extension() == BATCH_EXTENSION ? batches : tasks).push_back(entry.path());
    }
    std::map<std::string, Listed> listed;
    for (const auto& batch : batches) read_batch(batch, listed);
    // The latest first, as an undo goes.
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return counter_of(a) > counter_of(b); });
    std::size_t settled = 0;
    bool left = false;
    for (const auto& note : tasks) {
        auto journal = fs::Journal::read(note);
        const auto it = listed.find(note.filename().string());
        if (auto done = settle(store, *journal, it != listed.end() ? &it->second : nullptr); !done) {
            utils::log::error(LOG_TARGET, "a file operation cut off when the program last ended waits for the next "
                                          "start: {}", done.error().describe());
            journal->leave();
            left = true;
            continue;
        }
        ++settled;
    }
    if (!left) {
        for (const auto& batch : batches) stdfs::remove(batch, ec);
    }
    if (settled > 0) {
        utils::log::info(LOG_TARGET, "{} file operation(s) cut off when the program last ended were settled", settled);
    }
}

void quit() { BATCHES().quit(); }

void reset() { BATCHES().reset(); }

namespace {

utils::Result<void> run_task(const fs::FileEditTask& task, EditStore& store, BatchNote& batch) {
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
    const auto note = batch.task_note();
    auto journal = note ? std::make_unique<fs::Journal>(*note) : std::make_unique<fs::Journal>();
    auto placed = task.run(*journal);
    if (!placed) return std::move(placed).error();
    const auto used = placed->string();
    const auto name = places ? target_name(used) : std::nullopt;
    if (note && !journal->empty()) batch.placed(*note, {task.type, task.from, used});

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
        auto committed = rows.commit();
        if (committed) reach("committed");
        return committed;
    };
    if (auto done = finish(); !done) {
        // The rows roll back to the old path, so the file must go back there too.
        auto error = std::move(done).error();
        if (auto undone = journal->undo(); !undone) return std::move(error).context(undone.error().describe());
        return error;
    }
    journal->committed();
    // A move or copy can still be put back with its batch; a removal's rows are gone for good.
    if (places) {
        batch.hold(std::move(journal));
    } else {
        journal->keep();
    }
    return utils::ok();
}

}  // namespace

utils::Result<void> execute_edit_task(const fs::FileEditTask& task, EditStore& store) {
    BatchNote batch(store.notes_folder());
    return run_task(task, store, batch);
}

utils::Result<ExecuteOutcome> execute_edit_tasks(std::vector<fs::FileEditTask> tasks, EditStore* store) {
    if (store == nullptr) return utils::Error("sqlite connection error");
    // A quit waits for the batch to end whole; one that comes after it changes nothing.
    if (!BATCHES().enter()) return utils::Error("the program is quitting: no file was changed");
    struct Leave {
        ~Leave() { BATCHES().leave(); }
    } leave;
    ExecuteOutcome outcome;
    BatchNote batch(store->notes_folder());
    for (auto& task : tasks) {
        auto r = run_task(task, *store, batch);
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
