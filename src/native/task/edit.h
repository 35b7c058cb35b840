#pragma once

#include "native/task/fs.h"
#include "native/task/path_template.h"
#include "utils/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Planning file edits for the images of one album or one library folder. Plans only: nothing
// on disk or in the database changes.
namespace tesvani::native::task {

//! What a plan needs of one image row.
struct EditImage {
    std::string path;
    std::string file_hash;
    std::optional<std::string> location;
    std::optional<std::string> camera;
    std::optional<std::string> keywords;  // ";"-separated
    std::optional<path_template::DateTime> date_time;
};

//! The library reads of the planners (read-only).
class EditSource {
public:
    virtual ~EditSource() = default;
    //! The name of album `id`; none when there is no such album.
    virtual utils::Result<std::optional<std::string>> album_name(std::int32_t id) = 0;
    //! The images whose path is the path of a direct member of album `id`.
    virtual utils::Result<std::vector<EditImage>> album_images(std::int32_t id) = 0;
    //! The images whose path begins with `prefix`, compared literally.
    virtual utils::Result<std::vector<EditImage>> images_under(const std::string& prefix) = 0;
    //! Names of the persons whose faces are in the image with this content hash.
    virtual utils::Result<std::vector<std::string>> person_names(const std::string& file_hash) = 0;
    //! Names of the top-level, hand-made albums holding this content hash as a plain member.
    virtual utils::Result<std::vector<std::string>> album_names(const std::string& file_hash) = 0;
};

//! The further reads of the rename-by-template planner (read-only).
class RenameSource : public EditSource {
public:
    //! The images (soft-deleted ones too) whose path is one of `paths`, each row once.
    virtual utils::Result<std::vector<EditImage>> images_at(const std::vector<std::string>& paths) = 0;
    //! Names of the albums holding this content hash as a plain or group member.
    virtual utils::Result<std::vector<std::string>> member_album_names(const std::string& file_hash) = 0;
};

//! A rename-by-template request.
struct FilesRename {
    std::vector<std::string> file_path_list;
    std::string format;
    std::optional<bool> overwrite;
    std::optional<path_template::DefaultPlaceholder> defaults;
};

//! An album edit request.
struct AlbumEdit {
    std::int32_t id = 0;
    std::optional<std::string> to;
    std::string format;
    std::string ops;
    std::optional<bool> overwrite;
    std::optional<path_template::DefaultPlaceholder> defaults;
};

//! A folder edit request.
struct FolderEdit {
    std::string from;
    std::optional<std::string> to;
    std::string format;
    std::string ops;
    std::optional<bool> with_children;
    std::optional<bool> overwrite;
    std::optional<path_template::DefaultPlaceholder> defaults;
};

//! Plans the tasks for the direct members of an album; "album not found" when it has no row.
//! An `ops` other than "rename", "remove", "copy" plans nothing.
utils::Result<std::vector<fs::FileEditTask>> album_edit(const AlbumEdit& request, EditSource& source);

//! Plans the tasks for the images in a folder (and below it with `with_children`); a folder
//! that does not exist plans nothing.
utils::Result<std::vector<fs::FileEditTask>> folder_edit(const FolderEdit& request, EditSource& source);

//! Plans new names for library images, each kept in its folder ("/" and "\" of the template
//! become "_"). A blank template plans every image onto itself with overwrite on. Paths that are
//! not in the library plan nothing.
utils::Result<std::vector<fs::FileEditTask>> files_rename(const FilesRename& request, RenameSource& source);

}  // namespace tesvani::native::task
