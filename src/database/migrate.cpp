/*
 * Inspects and repairs the SQLite schema, with steps that first ask the catalog whether a table,
 * column or index is already there. The small steps work on the caller's Session, so they can be
 * part of a larger transaction, while the two that rebuild faces open their own on a Connection. A
 * faces table without face_hash is renamed to faces_backup, created anew by the migration and
 * refilled by copy_back. The second rebuild step uses the same copy for a faces_backup it finds in
 * place.
 */
#include "database/migrate.h"

#include "database/connection.h"
#include "migration/m20241009_041100_faces.h"
#include "utils/log.h"

#include <fmt/core.h>

#include <array>

namespace tesvani::database::migrate {
namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::database::migrate";

// Names reach SQL text here, so only plain identifiers are let through.
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// Unlike is_identifier this accepts spaces and empty text, so "TEXT NOT NULL" passes and `extra`
// may be left out. Quotes, parentheses and semicolons are refused, which also rules out a quoted
// default value.
bool is_sql_words(std::string_view words) {
    for (char c : words) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ' ';
        if (!ok) return false;
    }
    return true;
}

// Expects a query whose single value is a count. A failed query is passed on as an error, while a
// missing or non-integer value counts as zero and gives false.
utils::Result<bool> count_positive(Session& session, std::string_view sql, const Params& params) {
    auto value = session.query_value(sql, params);
    if (!value) return std::move(value).error();
    if (!*value) return false;
    auto count = (*value)->integer();
    return count.value_or(0) > 0;
}

// A column of the current faces layout and how a backup row fills it when it may not be NULL.
struct CopyColumn {
    // Names the column both in faces_backup and in faces.
    std::string_view name;
    std::string_view type;
    // SQL expression evaluated on each faces_backup row.
    std::string_view select;
};

// Columns without COALESCE keep their NULL. The 'null' given to features and b_box is the
// four-letter text, not SQL NULL. A missing face_hash becomes 32 random hex digits, drawn anew for
// each row.
constexpr std::array<CopyColumn, 12> COPY_COLUMNS = {{
    {"id", "INTEGER", "id"},
    {"path", "TEXT", "COALESCE(path, '')"},
    {"person_id", "INTEGER", "person_id"},
    {"features", "TEXT", "COALESCE(features, 'null')"},
    {"b_box", "TEXT", "COALESCE(b_box, 'null')"},
    {"file_hash", "TEXT", "COALESCE(file_hash, '')"},
    {"face_hash", "TEXT", "COALESCE(face_hash, hex(randomblob(16)))"},
    {"rgba_hash", "TEXT", "COALESCE(rgba_hash, '')"},
    {"emotion", "INTEGER", "emotion"},
    {"created_at", "TEXT", "COALESCE(created_at, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))"},
    {"updated_at", "TEXT", "updated_at"},
    {"deleted_at", "TEXT", "deleted_at"},
}};

// Inside the caller's transaction: completes faces_backup, copies it into faces, drops it.
utils::Result<void> copy_back(Session& session) {
    std::string names;
    std::string selects;
    for (const auto& column : COPY_COLUMNS) {
        // The SELECT below names all twelve columns and would fail on one the backup lacks. A
        // column added here holds NULL in the old rows, which the COALESCE expressions then
        // replace.
        if (auto added = add_field("faces_backup", column.name, column.type, "", session);
            !added) {
            return added;
        }
        if (!names.empty()) {
            names += ',';
            selects += ',';
        }
        names += column.name;
        selects += column.select;
    }
    // Both lists are built in the same loop, so name and expression stay paired by position,
    // whatever the column order of the two tables.
    const std::string sql =
        fmt::format("INSERT INTO faces ({}) SELECT {} FROM faces_backup;", names, selects);
    utils::log::info(LOG_TARGET, "sql: {}", sql);
    if (auto copied = session.execute(sql); !copied) return std::move(copied).error();
    // Reached only after the copy succeeded, so a failed INSERT never costs the backup.
    return session.execute_batch("DROP TABLE faces_backup;");
}

}  // namespace

utils::Result<bool> table_has(std::string_view table, std::string_view column,
                              Session& session) {
    return count_positive(session, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?;",
                          {table, column});
}

utils::Result<bool> has_table(std::string_view table, Session& session) {
    return count_positive(session,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name = ?;",
                          {table});
}

utils::Result<void> add_field(std::string_view table, std::string_view column,
                              std::string_view type, std::string_view extra, Session& session) {
    // ALTER TABLE cannot take names or types as bound parameters, so all four pieces are checked
    // before they are formatted into the text.
    if (!is_identifier(table) || !is_identifier(column) || !is_sql_words(type) ||
        !is_sql_words(extra)) {
        return utils::Error(fmt::format("not a plain column definition: {}.{}", table, column));
    }
    // SQLite has no IF NOT EXISTS for ADD COLUMN and reports a duplicate column as an error; this
    // lookup is what makes a repeated call harmless.
    auto present = table_has(table, column, session);
    if (!present) return std::move(present).error();
    if (*present) return utils::ok();
    return session.execute_batch(
        fmt::format("ALTER TABLE {} ADD COLUMN '{}' {} {};", table, column, type, extra));
}

utils::Result<void> build_index(std::string_view table, std::string_view column,
                                Session& session, std::string_view then) {
    if (!is_identifier(table) || !is_identifier(column) || (!then.empty() && !is_identifier(then))) {
        return utils::Error(fmt::format("not a plain index column: {}.{}", table, column));
    }
    if (then.empty()) {
        return session.execute_batch(fmt::format(
            "CREATE INDEX IF NOT EXISTS idx_{0}_{1} ON {0}({1});", table, column));
    }
    // For faces, person_id and created_at the index is idx_faces_person_id_created_at. IF NOT
    // EXISTS compares the name alone, so an index already using it stays as it is.
    return session.execute_batch(fmt::format(
        "CREATE INDEX IF NOT EXISTS idx_{0}_{1}_{2} ON {0}({1}, {2});", table, column, then));
}

utils::Result<void> faces_face_hash_before(const Connection& connection) {
    return connection.transaction([](Session& session) -> utils::Result<void> {
        auto faces = has_table("faces", session);
        if (!faces) return std::move(faces).error();
        if (!*faces) return utils::ok();
        auto current = table_has("faces", "face_hash", session);
        if (!current) return std::move(current).error();
        // The presence of face_hash alone marks the layout as current, so a second run ends here.
        if (*current) return utils::ok();

        if (auto added = add_field("faces", "face_hash", "TEXT", "", session); !added) {
            return added;
        }
        if (auto added = add_field("faces", "emotion", "INTEGER", "", session); !added) {
            return added;
        }
        // The hashes are filled while the table is still called faces. The rename must come before
        // up(), because it frees the name for the new table.
        auto moved = session.execute_batch(
            "UPDATE faces SET face_hash = hex(randomblob(16)) WHERE face_hash IS NULL;"
            "ALTER TABLE faces RENAME TO faces_backup;");
        if (!moved) return moved;
        if (auto created = migration::m20241009_041100_faces::Migration().up(session); !created) {
            return created;
        }
        return copy_back(session);
    });
}

utils::Result<void> faces_face_hash_after(const Connection& connection) {
    return connection.transaction([](Session& session) -> utils::Result<void> {
        // The step above drops its own backup within its transaction, so a table found here does
        // not come from a completed run of it.
        auto backup = has_table("faces_backup", session);
        if (!backup) return std::move(backup).error();
        utils::log::debug(LOG_TARGET, "has faces_backup: {}", *backup);
        if (!*backup) return utils::ok();
        // copy_back only inserts, so faces must already exist by now.
        return copy_back(session);
    });
}

utils::Result<void> fill_faces_rgba_hash(const Connection& connection) {
    // Rows that have a value are left alone, and a row once filled is no longer NULL and is not
    // matched again.
    auto updated =
        connection.execute("UPDATE \"faces\" SET \"rgba_hash\" = ? WHERE \"rgba_hash\" IS NULL",
                           {std::string()});
    if (!updated) return std::move(updated).error();
    return utils::ok();
}

}  // namespace tesvani::database::migrate
