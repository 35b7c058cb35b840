#pragma once

#include "native/task/fs.h"
#include "utils/error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Carrying out a batch of file edit tasks with the library rows kept in line, and recording
// the tasks that failed.
namespace tesvani::native::task {

//! The library changes of one task, inside one database transaction. Dropped without
//! `commit`, every change made through it is rolled back.
class EditTransaction {
public:
    virtual ~EditTransaction() = default;
    //! Image and album-member rows of `from` move to `to` with the file name `name`.
    virtual utils::Result<void> rename_rows(const std::string& from, const std::string& to,
                                            const std::string& name) = 0;
    //! Image and album-member rows of `from` are deleted.
    virtual utils::Result<void> remove_rows(const std::string& from) = 0;
    //! A copy of the image row of `from` (fails with "image not found" when there is none) and
    //! of its first album-member row, under `to` and `name`.
    virtual utils::Result<void> copy_rows(const std::string& from, const std::string& to,
                                          const std::string& name) = 0;
    //! Whether an image row has the path `path`.
    virtual utils::Result<bool> holds_image(const std::string& path) = 0;
    //! Deletes automatic persons without faces, then automatic albums without members.
    virtual utils::Result<void> auto_clean() = 0;
    virtual utils::Result<void> commit() = 0;
};

//! The library database as the execution needs it.
class EditStore {
public:
    virtual ~EditStore() = default;
    //! Begins one task's transaction.
    virtual utils::Result<std::unique_ptr<EditTransaction>> begin() = 0;
    //! Records failed tasks as rows of the tasks table, all in one transaction.
    virtual utils::Result<void> record_failed(std::span<const fs::FileEditTask> chunk) = 0;
    //! Where each task notes its steps while it runs, for `recover` after a kill; none when
    //! the tasks keep no notes.
    virtual std::optional<std::filesystem::path> notes_folder() const { return std::nullopt; }
};

//! The notes folder of a data folder.
std::filesystem::path notes_folder(const std::filesystem::path& data);

//! Settles the tasks a killed run left noted in `folder`, so that files and rows agree: every
//! move and copy of a batch that did not end is put back, the latest first, rows and all (a file
//! whose old place is taken stays where it is, with its rows, and the log names it); a removal
//! is kept when its rows are gone, else put back. Our hidden files go. Runs at start, once the
//! database is open and before any batch.
void recover(const std::filesystem::path& folder, EditStore& store);

//! Failed tasks are recorded at most this many to a transaction.
constexpr std::size_t RECORD_CHUNK = 100;

//! What a batch left undone.
struct ExecuteOutcome {
    //! Every task that failed, unchanged, in input order.
    std::vector<fs::FileEditTask> failed;
    //! The error of the last failed task; none when every task succeeded.
    std::optional<utils::Error> last_error;
};

//! Runs one task: its rows change in a transaction, the file operation runs, then the commit.
//! The rows follow the path the file really goes to (after conflict renaming). A missing source
//! fails; a source that is a folder is skipped. When the database step fails the file goes back.
utils::Result<void> execute_edit_task(const fs::FileEditTask& task, EditStore& store);

//! Runs every task in order and records the failed ones (chunks that cannot be recorded are
//! dropped silently). The moves and copies stay undoable until the batch ends, so that a batch
//! the program is killed in is put back whole at the next start (see `recover`). Fails with
//! "sqlite connection error" when `store` is null, and refuses the whole batch once the program
//! quits.
utils::Result<ExecuteOutcome> execute_edit_tasks(std::vector<fs::FileEditTask> tasks,
                                                 EditStore* store);

//! Refuses new batches and waits for the running ones to end whole: the program's shutdown
//! calls it before the database closes.
void quit();

//! Accepts batches again, as a new process would. For tests.
void reset();

}  // namespace tesvani::native::task
