#pragma once

#include "database/connection.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tesvani::test {

//! A library database in a temporary folder, created and migrated as at start-up.
//! The pool closes and the folder is removed when the object goes.
class TempDatabase {
public:
    TempDatabase();
    ~TempDatabase();
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    //! The read-write pool on the database.
    database::Connection& connection() { return *pool_; }
    //! The folder that holds the database file.
    const std::filesystem::path& dir() const { return dir_.path(); }
    //! The database file.
    std::filesystem::path file() const { return dir_ / "database.db"; }
    //! The "sqlite://" URL of the file, with `mode` rwc or ro.
    std::string url(bool writable) const;

private:
    TempDir dir_;
    std::optional<database::Connection> pool_;
};

}  // namespace tesvani::test
