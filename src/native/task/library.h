#pragma once

#include "native/task/edit.h"
#include "native/task/execute.h"

namespace tesvani::database {
class Connection;
}

// The library database behind the edit planners and the execution.
namespace tesvani::native::task {

//! Row changes and failure records on the read-write pool; each task in a transaction of its
//! own. The connection must outlive the store.
class LibraryStore : public EditStore {
public:
    //! `notes`: where the tasks note their steps (see `EditStore::notes_folder`), when given.
    explicit LibraryStore(const database::Connection& connection,
                          std::optional<std::filesystem::path> notes = std::nullopt)
        : connection_(connection), notes_(std::move(notes)) {}
    utils::Result<std::unique_ptr<EditTransaction>> begin() override;
    utils::Result<void> record_failed(std::span<const fs::FileEditTask> chunk) override;
    std::optional<std::filesystem::path> notes_folder() const override { return notes_; }

private:
    const database::Connection& connection_;
    std::optional<std::filesystem::path> notes_;
};

//! The planners' reads, meant for a read-only pool that outlives the source.
class LibrarySource : public RenameSource {
public:
    explicit LibrarySource(const database::Connection& connection) : connection_(connection) {}
    utils::Result<std::optional<std::string>> album_name(std::int32_t id) override;
    utils::Result<std::vector<EditImage>> album_images(std::int32_t id) override;
    utils::Result<std::vector<EditImage>> images_under(const std::string& prefix) override;
    utils::Result<std::vector<std::string>> person_names(const std::string& file_hash) override;
    utils::Result<std::vector<std::string>> album_names(const std::string& file_hash) override;
    utils::Result<std::vector<EditImage>> images_at(const std::vector<std::string>& paths) override;
    utils::Result<std::vector<std::string>> member_album_names(const std::string& file_hash) override;

private:
    const database::Connection& connection_;
};

//! Reads a stored date and time ("2024-03-05T07:08:09.045+01:00", a blank also separating date
//! and time) as written, without converting its zone; none when it does not read.
std::optional<path_template::DateTime> read_date_time(std::string_view text);

}  // namespace tesvani::native::task
