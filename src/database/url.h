#pragma once

#include "utils/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tesvani::database {

//! Builds the database URL: `configured` (the TESVANI_DATABASE_URL text) when given, else
//! "sqlite://" and the path of "database.db" in `data_dir`. Every `mode` query pair gets "rwc"
//! (writable) or "ro"; a missing one is appended. Fails when the text is not a URL.
utils::Result<std::string> build_database_url(std::optional<std::string_view> configured,
                                              const std::filesystem::path& data_dir,
                                              bool writable);

//! What SQLite needs to open a database URL.
struct SqliteTarget {
    //! A "file:" URI name for sqlite3_open_v2 with SQLITE_OPEN_URI.
    std::string uri;
    bool read_only = false;
};

//! Turns a "sqlite://" URL into the URI name SQLite opens; fails on another scheme.
utils::Result<SqliteTarget> sqlite_target(std::string_view url);

}  // namespace tesvani::database
