#pragma once

#include "migration/migration.h"
#include "utils/error.h"

#include <memory>
#include <vector>

namespace tesvani::database {
class Connection;
}

namespace tesvani::migration {

//! The ordered list of schema migrations and the runner that applies them.
class Migrator {
public:
    //! The ten migrations in the order they are applied.
    static std::vector<std::unique_ptr<MigrationTrait>> migrations();
    //! Creates seaql_migrations when missing and applies every pending migration in order,
    //! each with its bookkeeping row in one transaction. Stops at the first failure; the ones
    //! applied before it stay. Refuses to run when the file records an unknown migration.
    static utils::Result<void> up(const database::Connection& connection);
    //! Fails, naming them, when the file records migrations this build does not know: a newer
    //! build wrote it, and this one must neither serve nor write it. Only reads.
    static utils::Result<void> check_known(const database::Connection& connection);
};

}  // namespace tesvani::migration
