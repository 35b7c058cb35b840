#pragma once

#include "utils/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// File edit tasks and the file operations under them: copy and move of whole trees, conflict
// renaming, removal of folders that hold no files. Synchronous; blocking file-system calls.
namespace tesvani::native::task::fs {

//! The kind of a task; JSON names "none", "rename", "remove", "copy".
enum class Type { None, Rename, Remove, Copy };

//! The JSON name of a kind.
std::string_view type_name(Type type);
//! Reads a kind from its JSON value (a name, or an object whose only key is a name and whose
//! value is null); anything else fails with an "unknown variant" error.
utils::Result<Type> type_from_json(const nlohmann::json& value);

//! The steps a file operation took, so that it can be undone until it is kept. Dropping a
//! journal that was neither kept nor undone undoes it. A journal with a note writes each step
//! there as it is taken, so that an operation the program was killed in is settled by `recover`
//! at the next start.
class Journal {
public:
    Journal() = default;
    //! Notes each step in the file `note` (made on the first step, removed once kept or undone).
    explicit Journal(std::filesystem::path note);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    //! A file or folder went from `from` to `to`; undone by moving it back.
    void moved(std::filesystem::path from, std::filesystem::path to);
    //! A new file was written at `path`; undone by deleting it.
    void created_file(std::filesystem::path path);
    //! An empty folder was made at `path`; undone by removing it while it is empty.
    void created_folder(std::filesystem::path path);
    //! The old content of `original` is held at `backup`; undone by moving it back, kept by
    //! deleting the backup.
    void set_aside(std::filesystem::path original, std::filesystem::path backup);
    //! An emptied folder was removed; undone by making it again.
    void removed_folder(std::filesystem::path path);
    //! A hidden file of ours is about to be written at `path` (a copy on its way, a backup);
    //! noted before it exists, so that a kill never leaves it behind.
    void staging(std::filesystem::path path);
    //! `to` holds our complete copy of `from`, which is still to be deleted (a move across file
    //! systems); undone by deleting the copy while `from` is there, else by moving it back.
    void copied_for_move(std::filesystem::path from, std::filesystem::path to);
    //! The library's rows follow the files from here on: a note cut off after this is kept.
    void committed();

    //! Makes the operation final: set-aside content is deleted.
    void keep();
    //! Puts everything back in reverse order. A file that cannot go back stays where it is, and
    //! the error (also logged) names where it is.
    utils::Result<void> undo();
    //! Drops the steps, neither kept nor undone, and leaves the note for a later `read`.
    void leave() { steps_.clear(); }
    //! Hands the note over to the caller: from here on `keep` and `undo` leave it in place.
    std::optional<std::filesystem::path> take_note() { return std::exchange(note_, std::nullopt); }
    //! Whether no step is recorded.
    bool empty() const { return steps_.empty(); }

    //! The journal a killed run left in `note`, to be kept or undone (either removes the note).
    static std::unique_ptr<Journal> read(const std::filesystem::path& note);
    //! Whether the note says the library's rows follow the files.
    bool was_committed() const;

private:
    enum class Kind { Moved, CreatedFile, CreatedFolder, SetAside, RemovedFolder, Staging, CopiedForMove, Committed };
    struct Step {
        Kind kind;
        std::filesystem::path from;
        std::filesystem::path to;
    };
    void record(Step step);
    void forget_note();
    std::vector<Step> steps_;
    std::optional<std::filesystem::path> note_;
};

//! One planned file operation.
struct FileEditTask {
    Type type = Type::None;
    std::string from;
    std::string to;
    std::optional<bool> overwrite;

    bool operator==(const FileEditTask&) const = default;

    //! Performs the task. A missing source is a failure; overwriting never deletes the target
    //! before the new content is in place; a folder is never copied or moved into itself. A
    //! failure undoes what was done.
    utils::Result<void> run() const;
    //! Performs the task and leaves it undoable through `journal` (a removed file is only set
    //! aside until the journal is kept). Returns the path the source really went to (after
    //! conflict renaming), the source itself for a removal. A failure is undone already.
    utils::Result<std::filesystem::path> run(Journal& journal) const;
};

//! The JSON object {"type", "from", "to", "overwrite"} in this order (overwrite null when absent).
nlohmann::ordered_json task_to_json(const FileEditTask& task);
//! Reads a task; "type", "from" and "to" are required, "overwrite" may be absent or null.
utils::Result<FileEditTask> task_from_json(const nlohmann::json& value);
//! Reads a JSON array of tasks.
utils::Result<std::vector<FileEditTask>> tasks_from_json(const nlohmann::json& value);

//! Whether two paths have equal components (repeated or trailing separators and "." ignored).
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);

//! Whether the metadata of `path` can be read, following links; failures count as absent.
bool exists(const std::filesystem::path& path);

//! Copies a file or a folder tree onto `to`; a taken target is avoided by the conflict rule
//! unless `overwrite`. A name is only ever taken when free at that instant, so concurrent
//! operations never replace each other's files. On failure everything is undone.
utils::Result<void> copy(const std::filesystem::path& from, const std::filesystem::path& to,
                         bool overwrite);
//! Moves a file or a folder tree onto `to` (trees are merged), across file systems too; same
//! rules as `copy`.
utils::Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                           bool overwrite);
//! `copy` with its steps left in `journal`; returns the path really used. Nothing is undone on
//! failure: the caller undoes the journal.
utils::Result<std::filesystem::path> copy(const std::filesystem::path& from,
                                          const std::filesystem::path& to, bool overwrite,
                                          Journal& journal);
//! `rename` with its steps left in `journal`; returns the path really used.
utils::Result<std::filesystem::path> rename(const std::filesystem::path& from,
                                            const std::filesystem::path& to, bool overwrite,
                                            Journal& journal);
//! Deletes a file, or a folder tree that holds no files (one holding a file is left alone).
utils::Result<void> remove(const std::filesystem::path& path);
//! Whether the folder and all its sub-folders hold nothing but folders.
utils::Result<bool> is_dir_empty_recursive(const std::filesystem::path& path);
//! `path` itself when free, else the first free sibling base_k.ext after the stem's counter.
std::filesystem::path conflict_rename(const std::filesystem::path& path);
//! Splits "IMG_0001" into ("IMG", 1); a stem without a numeric suffix gives (stem, 0).
std::pair<std::string, std::uint32_t> parse_file_stem(std::string_view stem);

}  // namespace tesvani::native::task::fs
