#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Putting an uploaded file into the upload folder under its content hash. The quick hash reads
// only the size, head and tail, so a name clash is settled by comparing the bytes.
namespace tesvani::server::route::upload {

//! Moves the complete file `temp` (in `folder`'s file system, best in `folder` itself) to
//! "<hash>.<extension>" in `folder` ("<hash>" without an extension). The name is taken by a
//! hard link, so it never shows a partial file and two uploads never replace each other. A
//! name already holding the same bytes is reused; one holding other bytes sends the file to
//! "<hash>_1.<extension>", then "_2", and so on. `temp` is gone afterwards, whatever the
//! outcome. Returns the stored file name. Blocks on file I/O.
utils::Result<std::string> place_file(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                      std::string_view hash, const std::optional<std::string>& extension);

//! Writes `bytes` to an unnamed temporary file in `folder` (made when missing; a hidden named
//! one where the file system has no unnamed files), then names it like `place_file`.
utils::Result<std::string> place_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& folder,
                                       std::string_view hash, const std::optional<std::string>& extension);

}  // namespace tesvani::server::route::upload
