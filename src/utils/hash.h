#pragma once

#include "utils/error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// The short content hash that names every image file: at most 256 KiB of a file are read.
namespace tesvani::utils::hash {

//! The hash text: 16 upper-case hexadecimal digits.
using QuickFileHash = std::string;

//! Files up to this size are hashed whole; larger ones by their head and tail chunks.
constexpr std::uint64_t WHOLE_CONTENT_LIMIT = 262144;
//! The size of the head and tail chunks of a large file.
constexpr std::uint64_t CHUNK_SIZE = 131072;

//! Hashes the file's size, its path text exactly as given and its content (whole, or the first
//! and last 128 KiB above 256 KiB). Blocks on file reads; fails on any open, read or seek error.
Result<QuickFileHash> quick_file_hash(const std::filesystem::path& path);

//! The content hash of a file, as `quick_hash` of its bytes, reading only the blocks it hashes.
//! Blocks on file reads; fails on any open, read or seek error.
Result<QuickFileHash> quick_content_hash(const std::filesystem::path& path);

//! The same scheme over bytes already in memory, without a path.
QuickFileHash quick_hash(std::span<const std::uint8_t> bytes);

//! A 64-bit value as 16 upper-case hexadecimal digits.
QuickFileHash to_hex(std::uint64_t value);

}  // namespace tesvani::utils::hash
