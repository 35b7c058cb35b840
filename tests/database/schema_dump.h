#pragma once

#include "database/connection.h"

#include <gtest/gtest.h>

#include <string>

namespace tesvani::test {

// One line per sqlite_master entry (type, name, table, SQL) in creation order, then the
// recorded migration versions.
inline std::string dump_schema(database::Connection& pool) {
    std::string out;
    auto rows = pool.query(
        "SELECT type, name, tbl_name, COALESCE(sql, '-') FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += " | ";
            out += row.at(i).text() ? *row.at(i).text() : std::string("?");
        }
        out += '\n';
    }
    auto versions = pool.query("SELECT version FROM seaql_migrations ORDER BY rowid");
    EXPECT_TRUE(versions);
    if (!versions) return out;
    for (const auto& row : *versions) out += "version " + *row.at(0).text() + '\n';
    return out;
}

}  // namespace tesvani::test
