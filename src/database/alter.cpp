/*
 * Brings an older database's tables up to date by walking the start-up column list over one pooled
 * connection.
 */
#include "database/alter.h"

#include "database/connection.h"
#include "database/migrate.h"

#include <fmt/core.h>

namespace tesvani::database::alter {

utils::Result<void> alter(const Connection& connection) {
    auto lease = connection.acquire();
    if (!lease) return std::move(lease).error();
    for (const auto& addition : COLUMN_ADDITIONS) {
        auto added = migrate::add_field(addition.table, addition.column, addition.type,
                                        addition.extra, *lease);
        if (!added) {
            // Names the entry that failed: for the first one the context reads "add column
            // kv.status".
            return std::move(added).error().context(
                fmt::format("add column {}.{}", addition.table, addition.column));
        }
    }
    return utils::ok();
}

}  // namespace tesvani::database::alter
