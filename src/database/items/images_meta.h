#pragma once

#include "utils/error.h"

#include <filesystem>
#include <string>

namespace tesvani::database {
class Connection;
}

// The metadata hash: a fingerprint of a file from its path, size and times.
namespace tesvani::database::items::images {

//! The fingerprint of a file as the file system describes it: "path,size, birth,modified"
//! hashed with t1ha0 (seed 42) as 16 upper-case hexadecimal digits. Fails when the file or its
//! creation time cannot be read. Blocks on one metadata query.
utils::Result<std::string> meta_hash(const std::filesystem::path& path);

//! The hash of an already built fingerprint text.
std::string meta_hash_of_text(const std::string& fingerprint);

//! Fills `meta_hash` of every row that has none, in chunks of 100 rows hashed and written
//! concurrently, each chunk in its own transaction. Unreadable files keep a null hash.
utils::Result<void> update_meta_hash(const Connection& conn);

}  // namespace tesvani::database::items::images
