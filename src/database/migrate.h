#pragma once

#include "utils/error.h"

#include <string_view>

namespace tesvani::database {
class Connection;
class Session;
}

// Schema checks and repairs that run at every start, each doing nothing when not needed.
// Table and column names are constants of the schema, never outside input.
namespace tesvani::database::migrate {

//! Whether `table` has a column named `column` (false when the table does not exist).
utils::Result<bool> table_has(std::string_view table, std::string_view column, Session& session);

//! Whether a table of that name exists.
utils::Result<bool> has_table(std::string_view table, Session& session);

//! Adds `column` with the SQL words `type` and `extra` when the table lacks it.
utils::Result<void> add_field(std::string_view table, std::string_view column,
                              std::string_view type, std::string_view extra, Session& session);

//! Creates the index idx_<table>_<column> when missing; with `then`, the index
//! idx_<table>_<column>_<then> over both columns.
utils::Result<void> build_index(std::string_view table, std::string_view column,
                                Session& session, std::string_view then = {});

//! Rebuilds a `faces` table that lacks `face_hash` into the current layout, keeping every row
//! (a random `face_hash` where there was none). One transaction: on failure nothing changes.
utils::Result<void> faces_face_hash_before(const Connection& connection);

//! Copies the rows of a `faces_backup` left by an earlier version into `faces` and drops it,
//! adding missing columns and filling required ones first. One transaction: on failure the
//! backup stays for the next start.
utils::Result<void> faces_face_hash_after(const Connection& connection);

//! Sets `rgba_hash` of faces rows where it is NULL to the empty text.
utils::Result<void> fill_faces_rgba_hash(const Connection& connection);

}  // namespace tesvani::database::migrate
