#pragma once

// Headers of server::route that write utils:: for the general utilities come before this
// namespace is opened.
#include "server/route/record.h"
#include "native/task/edit.h"
#include "native/task/fs.h"
#include "server/error.h"
#include "server/request.h"

#include <vector>

namespace tesvani::server {
struct DatabaseConnectionExt;
}

// File edits in two steps: the planning routes answer task lists and change nothing; the
// execution route carries a list out with the library rows kept in line.
namespace tesvani::server::route::utils {

::tesvani::utils::Result<native::task::AlbumEdit, error::Error> read_edit_album(const Request& request);
::tesvani::utils::Result<native::task::FolderEdit, error::Error> read_edit_folder(const Request& request);
::tesvani::utils::Result<native::task::FilesRename, error::Error> read_rename_files(const Request& request);
::tesvani::utils::Result<std::vector<native::task::fs::FileEditTask>, error::Error> read_edit_tasks(
    const Request& request);

//! POST /edit/album: the planned tasks for the images of one album.
error::HandlerResult edit_album(const DatabaseConnectionExt* db, native::task::AlbumEdit request);
//! POST /edit/folder: the planned tasks for the images under one folder.
error::HandlerResult edit_folder(const DatabaseConnectionExt* db, native::task::FolderEdit request);
//! POST /edit/files_rename: the planned renames of the listed images.
error::HandlerResult edit_files_rename(const DatabaseConnectionExt* db, native::task::FilesRename request);
//! POST /edit/exec: runs the tasks; 500 with the failed ones when any failed.
error::HandlerResult edit_exec(const DatabaseConnectionExt* db, std::vector<native::task::fs::FileEditTask> tasks);

}  // namespace tesvani::server::route::utils
