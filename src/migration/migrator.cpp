/*
 * Brings a database's schema up to date by comparing the versions recorded in seaql_migrations
 * with the built-in list. A migration's name is the key on both sides, so renaming one that has
 * been applied makes existing databases look unknown. Both entry points reject unrecorded names in
 * the list's terms, but check_known only reads, while up first creates the bookkeeping table and
 * then applies what is pending.
 */
#include "migration/migrator.h"

#include "database/connection.h"
#include "migration/m20220101_000001_images.h"
#include "migration/m20240831_084025_kvs.h"
#include "migration/m20241009_041100_faces.h"
#include "migration/m20241009_134141_folders.h"
#include "migration/m20241009_135030_persons.h"
#include "migration/m20241016_041149_vfs_files.h"
#include "migration/m20241016_042241_vfs_directories.h"
#include "migration/m20241016_042241_vfs_directory_queries.h"
#include "migration/m20241203_025042_embeddings.h"
#include "migration/m20250319_072906_tasks.h"
#include "utils/log.h"

#include <chrono>
#include <set>

namespace tesvani::migration {
namespace {
constexpr std::string_view LOG_TARGET = "tesvani_lib::migration";
}

// The position in this list, not the name, decides the order in which up applies migrations. Each
// call builds new objects owned by the returned vector. A new migration belongs at the end, since
// check_known reports the last entry as the newest one known.
std::vector<std::unique_ptr<MigrationTrait>> Migrator::migrations() {
    std::vector<std::unique_ptr<MigrationTrait>> list;
    list.push_back(std::make_unique<m20220101_000001_images::Migration>());
    list.push_back(std::make_unique<m20240831_084025_kvs::Migration>());
    list.push_back(std::make_unique<m20241009_041100_faces::Migration>());
    list.push_back(std::make_unique<m20241009_134141_folders::Migration>());
    list.push_back(std::make_unique<m20241009_135030_persons::Migration>());
    list.push_back(std::make_unique<m20241016_041149_vfs_files::Migration>());
    list.push_back(std::make_unique<m20241016_042241_vfs_directories::Migration>());
    list.push_back(std::make_unique<m20241016_042241_vfs_directory_queries::Migration>());
    list.push_back(std::make_unique<m20241203_025042_embeddings::Migration>());
    list.push_back(std::make_unique<m20250319_072906_tasks::Migration>());
    return list;
}

utils::Result<void> Migrator::check_known(const database::Connection& connection) {
    // Selecting from a table that does not exist would be an error, so its presence is looked up
    // first. A file without it has recorded no migrations and passes.
    auto tables = connection.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'seaql_migrations'");
    if (!tables) return std::move(tables).error();
    if (tables->empty()) return utils::ok();
    auto rows = connection.query("SELECT \"version\" FROM \"seaql_migrations\" ORDER BY \"version\"");
    if (!rows) return std::move(rows).error();
    const auto list = migrations();
    std::string unknown;
    for (const auto& row : *rows) {
        const std::string* version = row.at(0).text();
        // A version that is not text cannot be compared with a name and is skipped.
        if (version == nullptr) continue;
        bool known = false;
        for (const auto& migration : list) known = known || migration->name() == *version;
        // Unknown names are joined with a comma: a and b become "a, b". The query's sorting makes
        // their order in the message stable.
        if (!known) unknown += (unknown.empty() ? "" : ", ") + *version;
    }
    if (unknown.empty()) return utils::ok();
    return utils::Error(fmt::format(
        "the database was written by a newer version of Tesvani: it records the migrations {}, "
        "and this version knows them only up to {}; it is left untouched",
        unknown, list.back()->name()));
}

utils::Result<void> Migrator::up(const database::Connection& connection) {
    // Creating the table first lets the query below work on a new file, where it returns no rows
    // and all migrations are pending.
    auto created = connection.execute(create_table_sql(
        "seaql_migrations",
        {{"version", "varchar NOT NULL PRIMARY KEY"}, {"applied_at", "bigint NOT NULL"}}));
    if (!created) return std::move(created).error();

    auto rows = connection.query("SELECT \"version\" FROM \"seaql_migrations\"");
    if (!rows) return std::move(rows).error();
    const auto list = migrations();
    // The transparent comparator lets contains take the string_view from name() without building a
    // string.
    std::set<std::string, std::less<>> applied;
    std::string missing;
    for (const auto& row : *rows) {
        const std::string* version = row.at(0).text();
        if (version == nullptr) continue;
        applied.insert(*version);
        bool known = false;
        for (const auto& migration : list) known = known || migration->name() == *version;
        if (!known) {
            if (!missing.empty()) missing += '\n';
            missing += "Migration file of version '" + *version +
                       "' is missing, this migration has been applied but its file is missing";
        }
    }
    // All recorded versions are checked before the first migration runs, so an unknown one stops
    // the run with no pending migration applied, and the error lists each of them on its own line.
    if (!missing.empty()) return utils::Error(missing);

    bool pending = false;
    for (const auto& migration : list) {
        // Skipping by name, not by count, means a gap in the recorded versions is filled too: with
        // the first and third recorded, the second is still applied.
        if (applied.contains(migration->name())) continue;
        if (!pending) utils::log::info(LOG_TARGET, "Applying all pending migrations");
        pending = true;
        utils::log::info(LOG_TARGET, "Applying migration '{}'", migration->name());
        // The table and its row go through the same session, so that a version is recorded
        // together with the change it stands for.
        auto done = connection.transaction([&](database::Session& session) -> utils::Result<void> {
            if (auto up = migration->up(session); !up) return up;
            // applied_at holds whole seconds since the Unix epoch.
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch());
            auto recorded = session.execute(
                "INSERT INTO \"seaql_migrations\" (\"version\", \"applied_at\") VALUES (?, ?)",
                {std::string(migration->name()), static_cast<std::int64_t>(now.count())});
            if (!recorded) return std::move(recorded).error();
            return utils::ok();
        });
        if (!done) {
            // The migrations already applied in this loop have their rows, so the next run skips
            // them and resumes at the one that failed.
            return std::move(done).error().context(
                fmt::format("apply migration {}", migration->name()));
        }
        utils::log::info(LOG_TARGET, "Migration '{}' has been applied", migration->name());
    }
    if (!pending) utils::log::info(LOG_TARGET, "No pending migrations");
    return utils::ok();
}

}  // namespace tesvani::migration
