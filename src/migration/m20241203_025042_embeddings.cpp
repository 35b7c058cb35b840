/*
 * Defines the embeddings table for TableMigration, taking each SQL name from an array indexed by
 * the enum value, so both must keep the same order.
 */
#include "migration/m20241203_025042_embeddings.h"

#include <array>

namespace tesvani::migration::m20241203_025042_embeddings {
namespace {
constexpr std::array<std::string_view, 5> NAMES = {
    "embeddings",
    "id",
    "file_hash",
    "type",
    "vector",
};
}  // namespace

std::string_view to_string(Embeddings identifier) {
    return NAMES[static_cast<std::size_t>(identifier)];
}

// The UNIQUE constraint admits one row per file_hash, whatever its type. The default 'image'
// applies when an insert omits type; an explicit NULL stays NULL.
Migration::Migration()
    : TableMigration("m20241203_025042_embeddings", to_string(Embeddings::Table),
                     {
                         {to_string(Embeddings::Id), "integer NOT NULL PRIMARY KEY AUTOINCREMENT"},
                         {to_string(Embeddings::FileHash), "varchar NOT NULL UNIQUE"},
                         {to_string(Embeddings::Type), "varchar NULL DEFAULT 'image'"},
                         {to_string(Embeddings::Vector), "jsonb_text NOT NULL"},
                     }) {}

}  // namespace tesvani::migration::m20241203_025042_embeddings
