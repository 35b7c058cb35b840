#pragma once

#include "utils/error.h"

#include <array>
#include <string_view>

namespace tesvani::database {
class Connection;
}

// Start-up column additions and indexes for files made by earlier versions.
namespace tesvani::database::alter {

//! A column that older files may lack: added with `type` and `extra` as SQL words.
struct ColumnAddition {
    std::string_view table;
    std::string_view column;
    std::string_view type;
    std::string_view extra;
};

//! The column additions, in the order they are tried.
inline constexpr std::array<ColumnAddition, 12> COLUMN_ADDITIONS = {{
    {"kv", "status", "INTEGER", "NOT NULL DEFAULT 0"},
    {"persons", "auto", "BOOLEAN", ""},
    {"images", "meta_hash", "varchar", ""},
    {"images", "tags", "TEXT", ""},
    {"images", "rgba_hash", "TEXT", ""},
    {"images", "quality", "float", ""},
    {"virtual_directories", "description", "TEXT", ""},
    {"virtual_directories", "password", "varchar", ""},
    {"virtual_directories", "share", "varchar", ""},
    {"virtual_directories", "auto", "BOOLEAN", ""},
    {"virtual_directories", "images", "INTEGER", ""},
    {"faces", "rgba_hash", "TEXT", ""},
}};

//! An index named idx_<table>_<column>, or idx_<table>_<column>_<then> over both columns.
struct IndexSpec {
    std::string_view table;
    std::string_view column;
    std::string_view then = {};
};

//! The indexes, in the order they are built. The list orders (newest first, with or without the
//! recycle bin) page through the image indexes instead of sorting every row, an album's member
//! page through the (`parent_id`, `created_at`) one, and the task journal's, album, person and
//! face pages through their creation time; an index an older build does not know leaves the
//! file readable by it.
inline constexpr std::array<IndexSpec, 19> INDEXES = {{
    {"embeddings", "file_hash"},
    {"faces", "file_hash"},
    {"folders", "path"},
    {"images", "file_hash"},
    {"virtual_files", "file_hash"},
    {"virtual_files", "path"},
    {"faces", "face_hash"},
    {"images", "created_at"},
    {"images", "date_time"},
    {"images", "deleted_at", "created_at"},
    {"images", "deleted_at", "date_time"},
    {"virtual_files", "parent_id", "created_at"},
    {"tasks", "created_at"},
    // Indexing looks every new file up by its metadata hash.
    {"images", "meta_hash"},
    {"virtual_directories", "created_at"},
    {"persons", "created_at"},
    {"faces", "created_at"},
    // An album's recount reads its members' keys in order from these, never their rows.
    {"virtual_files", "parent_id", "path"},
    {"virtual_files", "parent_id", "file_hash"},
}};

//! Indexes of the photos out of the trash, each holding every column an album's recount reads
//! of them: a member is looked up by its path (or its content) without visiting the photo's
//! row, and the photos in the trash are not in them to be stepped over.
inline constexpr std::array<std::string_view, 2> LIVE_INDEXES = {{
    "CREATE INDEX IF NOT EXISTS idx_images_live_path ON images(path, deleted_at, file_hash) "
    "WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_images_live_file_hash ON images(file_hash, deleted_at, path) "
    "WHERE deleted_at IS NULL",
}};

//! Adds each missing column in order; the first failure ends the list and is returned.
utils::Result<void> alter(const Connection& connection);

}  // namespace tesvani::database::alter
