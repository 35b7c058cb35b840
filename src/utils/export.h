#pragma once

#include "utils/error.h"
#include "utils/export_option.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Photo export into ZIP archives.
namespace tesvani::utils::export_ {

//! A file that could not be exported, and why.
struct Failure {
    std::string file;
    std::string reason;
};

//! Writes `destination`/`name`.zip with one top-level entry per readable file, in order:
//! unchanged without options, else resized and re-encoded by them. Entry names are unique
//! ("IMG_1.jpg", "IMG_1 (2).jpg"); an entry holding JPEG bytes is named ".jpg"; only the last
//! path component of `name` is used. Creates the destination when missing; fails with
//! "Destination folder does not exist" when it is not a folder. A file that cannot be read is
//! left out without failing the export. Files are read from disk while the archive is finished
//! (re-encoded pictures from temporary files), so memory stays flat whatever the export's size.
//! An existing file is never replaced: a taken name becomes "name_1.zip", "name_2.zip" ...
//! Returns the archive's path. Blocks.
Result<std::string> copy_files_to_zip(std::vector<std::string> files, std::string_view name,
                                      const std::filesystem::path& destination,
                                      const std::optional<ExportOption>& option);

//! Copies each file into `destination` (created when missing), re-encoded by the options when
//! given: a file whose picture is unchanged, at quality 100 and with its own extension, is
//! copied byte for byte; bytes that no encoder of the extension made (JPEG) are named ".jpg".
//! A taken name gets "_1", then "_1_2", ...; a file is never overwritten, even by a concurrent
//! export. Each failing file is logged and skipped. Returns the files that failed, with why.
//! Blocks.
std::vector<Failure> copy_files_to_dir(const std::vector<std::string>& files,
                                       const std::filesystem::path& destination,
                                       const std::optional<ExportOption>& option);

//! `name` made safe as one file name: its last path component, "export" when none is left.
std::string archive_base_name(std::string_view name);

//! `name`, or "stem (k).ext" with the first k from 2 that `taken` does not hold yet.
std::string unique_entry_name(const std::string& name, const std::vector<std::string>& taken);

}  // namespace tesvani::utils::export_
